// The main of every test program: private user folders first (before anything reads the
// environment), then GoogleTest.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "private_home.h"

namespace {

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
  return RUN_ALL_TESTS();
}
