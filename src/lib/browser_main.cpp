// The entry point of the browser module (kestrova-core.so): the whole browser start, the window
// shell (GTK + WebKitGTK) loaded from its own module once the browser needs it.
#include <cstdio>
#include <utility>

#include "commands/bind_all.h"
#include "lib/browser_module.h"
#include "lib/entry.h"
#include "lib/shell_commands.h"
#include "page_load/netcheck.h"
#include "platform/shell_module.h"

namespace {

int browser_main(int argc, char** argv) {
  auto bound = kes::commands::bind_all();
  if (bound) bound = kes::lib::bind_shell_commands();
  if (!bound) {
    std::fprintf(stderr, "%s\n", bound.error().c_str());
    return 1;
  }
  return kes::lib::run(argc, argv, []() -> kes::Result<std::unique_ptr<kes::platform::Shell>> {
    auto module = kes::platform::load_shell_module();
    if (!module) return kes::fail(module.error());
    // The connection check stands aside for addresses the desktop sends through a proxy.
    auto checks = kes::page_load::netcheck_hooks();
    checks.proxy = (*module)->system_proxy_applies;
    kes::page_load::set_netcheck_hooks(std::move(checks));
    return (*module)->make_shell({"com.kesoft.kes", "Kestrova"});
  });
}

const kes::lib::BrowserModule kModule{kes::lib::kBrowserModuleAbi, browser_main};

}  // namespace

extern "C" __attribute__((visibility("default"))) const kes::lib::BrowserModule*
kes_browser_module() {
  return &kModule;
}
