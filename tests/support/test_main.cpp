// The main of every test program: private user folders first (before anything reads the
// environment), then GoogleTest. A call that must not be made under a state lock fails the test
// that is running when it is made, whichever thread makes it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "private_home.h"
#include "util/lock_faults.h"

namespace {

void fail_running_test(std::string_view fault) {
  ADD_FAILURE() << fault;
}

bool lists_tests(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--gtest_list_tests") return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Listing the cases (test discovery at build time) runs no test and needs no folders.
  if (!lists_tests(argc, argv)) {
    const std::string program = std::filesystem::path(argv[0]).filename().string();
    kes::test::use_private_home(KES_BINARY_DIR, program, kes::test::selected_test(argc, argv));
  }
  ::testing::InitGoogleTest(&argc, argv);
  kes::set_lock_fault_reporter(&fail_running_test);
  return RUN_ALL_TESTS();
}
