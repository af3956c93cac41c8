/*
 * Opens the browser module, asks its C entry point for the module table and hands that out once it
 * has passed the checks.
 */
#include "lib/browser_module.h"

#include <string>

#include "platform/shell_module.h"

namespace kes::lib {

Result<const BrowserModule*> load_browser_module() {
  auto opened =
      platform::open_module_entry(kBrowserModuleFile, kBrowserModuleEntry,
                                  "cannot load the browser module", platform::ModuleScope::global);
  if (!opened) return fail(std::move(opened).error());
  using Entry = const BrowserModule* (*)();
  const BrowserModule* module = reinterpret_cast<Entry>(opened->symbol)();
  // abi is compared before main is read, so a table from another build is refused first.
  if (!module || module->abi != kBrowserModuleAbi || !module->main)
    return fail(opened->error_prefix + "built for another version of the program");
  return module;
}

}  // namespace kes::lib
