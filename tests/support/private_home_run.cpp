// kes-test-env TEST COMMAND [ARGS...]: runs COMMAND with the private user folders of the test
// TEST (see private_home.h), for tests that CTest runs as scripts rather than as test programs.
#include <unistd.h>

#include <cstdio>

#include "private_home.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: kes-test-env TEST COMMAND [ARGS...]\n");
    return 2;
  }
  kes::test::use_private_home(KES_BINARY_DIR, "scripts", argv[1]);
  ::execvp(argv[2], argv + 2);
  std::perror(argv[2]);
  return 127;
}
