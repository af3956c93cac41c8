// The browser is a module of its own (kestrova-core.so beside the executable). The executable
// holds only the parser child and this loader, so a parser child maps what a script needs and
// none of the browser's libraries (the network stack, the databases, ICU, ...).
#pragma once

#include <string_view>

#include "util/result.h"

namespace kes::lib {

// What the module hands out through its one C entry point, kBrowserModuleEntry. Executable and
// module come from one build; `abi` catches a module left over from another.
struct BrowserModule {
  int abi;
  int (*main)(int argc, char** argv);
};

inline constexpr int kBrowserModuleAbi = 1;
inline constexpr const char* kBrowserModuleEntry = "kes_browser_module";
inline constexpr std::string_view kBrowserModuleFile = "kestrova-core.so";

// Loads the module from the executable's folder for good, its symbols open to the modules it
// loads in turn (the window shell). The error names the file and what went wrong.
Result<const BrowserModule*> load_browser_module();

}  // namespace kes::lib
