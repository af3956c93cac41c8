// The kestrova program: a parser child with --plugin-parser, else the browser. The parser child
// runs here alone; the browser is a module beside the executable (kestrova-core.so), which loads
// the window shell (kestrova-gtk.so) in turn, so a parser child maps neither.
#include <cstdio>
#include <string>
#include <vector>

#include "lib/browser_module.h"
#include "lib/entry.h"
#include "parser_host/parser_host.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (kes::lib::is_parser_child(args)) return kes::parser_host::run();
  auto browser = kes::lib::load_browser_module();
  if (!browser) {
    std::fprintf(stderr, "%s\n", browser.error().c_str());
    return 1;
  }
  return (*browser)->main(argc, argv);
}
