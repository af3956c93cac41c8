// The program's entry: the mode switch, the shell built in its order, the event loop.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/shell.h"
#include "util/result.h"

namespace kes::lib {

inline constexpr std::string_view kParserSwitch = "--plugin-parser";
// What a start that cannot build its shell says before the error.
inline constexpr std::string_view kShellBuildFailure = "构建应用失败: ";
// The exit status of a start that found a running instance which did not confirm the hand-over
// of its arguments.
inline constexpr int kUnconfirmedHandoverExitStatus = 1;

// True when an argument after the program path is exactly "--plugin-parser".
inline bool is_parser_child(std::span<const std::string> argv) {
  for (std::size_t i = 1; i < argv.size(); ++i)
    if (argv[i] == kParserSwitch) return true;
  return false;
}

using ShellFactory = std::function<Result<std::unique_ptr<platform::Shell>>()>;

// The whole process; returns its exit code.
int run(int argc, char** argv, const ShellFactory& make_shell);

}  // namespace kes::lib
