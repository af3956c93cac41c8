// The kestrova program: the browser, or a parser child with --plugin-parser. The window shell
// (GTK + WebKitGTK) is a module loaded only when the browser starts, so a parser child never maps
// the toolkit.
#include <cstdio>
#include <utility>

#include "commands/bind_all.h"
#include "lib/entry.h"
#include "lib/shell_commands.h"
#include "page_load/netcheck.h"
#include "platform/shell_module.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (!kes::lib::is_parser_child(args)) {
    auto bound = kes::commands::bind_all();
    if (bound) bound = kes::lib::bind_shell_commands();
    if (!bound) {
      std::fprintf(stderr, "%s\n", bound.error().c_str());
      return 1;
    }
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
