#include "platform/shell_module.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace kes::platform {

Result<const ShellModule*> load_shell_module() {
  static std::mutex guard;
  static const ShellModule* loaded = nullptr;
  std::lock_guard lock(guard);
  if (loaded) return loaded;
  auto exe = executable_path();
  if (!exe) return fail("cannot find the program's folder: " + exe.error());
  const std::string file = (exe->parent_path() / kShellModuleFile).string();
  const std::string what = "cannot load the window shell module " + file + ": ";
  // Never closed: the shell and the toolkit's threads live until the process ends.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return fail(what + dlerror());
  using Entry = const ShellModule* (*)();
  auto entry = reinterpret_cast<Entry>(dlsym(handle, kShellModuleEntry));
  if (!entry) return fail(what + "no entry point " + kShellModuleEntry);
  const ShellModule* module = entry();
  if (!module || module->abi != kShellModuleAbi || !module->make_shell ||
      !module->system_proxy_applies)
    return fail(what + "built for another version of the program");
  loaded = module;
  return loaded;
}

}  // namespace kes::platform
