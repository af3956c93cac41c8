// The entry point of the shell module (kestrova-gtk.so): the browser asks it for its shell.
#include "platform/gtk/gtk_shell.h"
#include "platform/shell_module.h"

namespace {

const kes::platform::ShellModule kModule{
    kes::platform::kShellModuleAbi,
    kes::platform::make_gtk_shell,
    kes::platform::system_proxy_applies,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const kes::platform::ShellModule*
kes_shell_module() {
  return &kModule;
}
