// kes-netcheck URL: runs the connection check that precedes a navigation, once, and prints `null`
// or the findings as the compact JSON text a load error's detail holds. Exit 0; 2 for a usage
// error.
#include <cstdio>
#include <string>

#include "app/load_failure.h"
#include "app/netcheck.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]).empty() || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: kes-netcheck URL\n");
    return 2;
  }
  auto details = kes::app::classify_network_error(argv[1], kes::app::standard_netcheck_hooks());
  std::string out = details ? kes::app::load_failure_json(*details) : "null";
  std::printf("%s\n", out.c_str());
  return 0;
}
