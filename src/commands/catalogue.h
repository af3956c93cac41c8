// The command table generated from catalogue.tsv: every command's name, kind, owner and argument
// list, in the file's order.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "commands/dispatch.h"

namespace kes::commands {

enum class Kind {
  Sync,    // its own wrapper, run at once on the calling (main) thread
  Inline,  // the same steps, handled inside the dispatcher
  Async,   // one task on the asynchronous runtime
};

struct CommandEntry {
  std::string_view name;
  Kind kind;
  std::string_view module;         // the module that owns the body
  std::string_view args;           // the catalogue's argument column
  std::string_view result;         // the catalogue's result column
  std::size_t body_index;          // the slot of the body it runs (its own, or the one it borrows)
  void (*run)(Call&&, ReplyFn&&);  // reads the arguments, runs the body, replies
};

std::span<const CommandEntry> catalogue();

// The entry whose name is exactly `name` (byte for byte), or nullptr.
const CommandEntry* find_command(std::string_view name);

}  // namespace kes::commands
