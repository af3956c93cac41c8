/*
 * Opens modules that sit beside the executable and looks up their C entry point. load_shell_module
 * builds on open_module_entry: it calls the entry, checks the table that comes back and caches it
 * for later calls.
 */
#include "platform/shell_module.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace kes::platform {

Result<ModuleEntry> open_module_entry(std::string_view file_name, const char* entry,
                                      std::string_view what, ModuleScope scope) {
  auto exe = executable_path();
  if (!exe) return fail("cannot find the program's folder: " + exe.error());
  const std::string file = (exe->parent_path() / file_name).string();
  std::string prefix = std::string(what) + " " + file + ": ";
  // Never closed: what the module builds (the shell, the toolkit's threads) lives until the
  // process ends.
  const int flags = RTLD_NOW | (scope == ModuleScope::global ? RTLD_GLOBAL : RTLD_LOCAL);
  // RTLD_NOW makes an unresolved symbol fail here, with a message, not at a later call into the
  // module.
  void* handle = dlopen(file.c_str(), flags);
  if (!handle) return fail(prefix + dlerror());
  void* symbol = dlsym(handle, entry);
  if (!symbol) return fail(prefix + "no entry point " + entry);
  return ModuleEntry{symbol, std::move(prefix)};
}

Result<const ShellModule*> load_shell_module() {
  static std::mutex guard;
  static const ShellModule* loaded = nullptr;
  // Held for the whole load, so simultaneous first callers wait for one result; a failure leaves
  // `loaded` null and the next call tries again.
  std::lock_guard lock(guard);
  if (loaded) return loaded;
  auto opened = open_module_entry(kShellModuleFile, kShellModuleEntry,
                                  "cannot load the window shell module", ModuleScope::local);
  if (!opened) return fail(std::move(opened).error());
  using Entry = const ShellModule* (*)();
  const ShellModule* module = reinterpret_cast<Entry>(opened->symbol)();
  // `abi` is compared before the function pointers are read, since another build may lay the
  // struct out differently.
  if (!module || module->abi != kShellModuleAbi || !module->make_shell ||
      !module->system_proxy_applies)
    return fail(opened->error_prefix + "built for another version of the program");
  loaded = module;
  return loaded;
}

}  // namespace kes::platform
