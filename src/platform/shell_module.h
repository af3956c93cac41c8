// The GTK 3 + WebKitGTK shell is a module of its own (kestrova-gtk.so beside the executable), so
// that only a browser that opens windows maps the toolkit and the web engine: a second start
// begins without ~140 shared libraries to load and relocate.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/gtk/gtk_shell.h"
#include "platform/shell.h"
#include "util/result.h"

namespace kes::platform {

// What the module hands out through its one C entry point, kShellModuleEntry. Executable and
// module come from one build; `abi` catches a module left over from another.
struct ShellModule {
  int abi;
  Result<std::unique_ptr<Shell>> (*make_shell)(const GtkShellOptions& options);
  bool (*system_proxy_applies)(std::string_view url);
};

inline constexpr int kShellModuleAbi = 1;
inline constexpr const char* kShellModuleEntry = "kes_shell_module";
inline constexpr std::string_view kShellModuleFile = "kestrova-gtk.so";

// A module's C entry point, opened from the executable's folder for good. `error_prefix` reads
// "<what> <folder>/<file>: ", as every failure to open it begins.
struct ModuleEntry {
  void* symbol = nullptr;
  std::string error_prefix;
};
// `global` lets modules opened later take their symbols from this one.
enum class ModuleScope { local, global };
Result<ModuleEntry> open_module_entry(std::string_view file_name, const char* entry,
                                      std::string_view what, ModuleScope scope);

// Loads the module from the executable's folder once and keeps it loaded until the process ends.
// The error names the file and says what went wrong (missing, unresolved symbol, wrong build).
Result<const ShellModule*> load_shell_module();

}  // namespace kes::platform
