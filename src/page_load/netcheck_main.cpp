// kes-netcheck URL: runs the connection check that precedes a navigation, once, and prints `null`
// or the findings as the compact JSON text a load error's detail holds. Exit 0; 2 for a usage
// error.
#include <cstdio>
#include <string>

#include "page_load/load_failure.h"
#include "page_load/netcheck.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]).empty() || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: kes-netcheck URL\n");
    return 2;
  }
  auto details =
      kes::page_load::classify_network_error(argv[1], kes::page_load::standard_netcheck_hooks());
  std::string out = details ? kes::page_load::load_failure_json(*details) : "null";
  std::printf("%s\n", out.c_str());
  return 0;
}
