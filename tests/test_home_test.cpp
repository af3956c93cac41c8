// Every test program runs in user folders of its own under the build tree (tests/support/
// test_main.cpp): a case that leaves the data root empty finds the default root there, and a
// program started without HOME, or with HOME on a folder of the user's, writes nothing outside.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "data/data.h"
#include "data/state.h"
#include "support/child_process.h"

namespace fs = std::filesystem;

namespace {

const fs::path kHomes = fs::path(KES_BINARY_DIR) / "test-homes";

bool lies_under(const fs::path& path, const fs::path& folder) {
  const fs::path rel = fs::weakly_canonical(path).lexically_relative(fs::weakly_canonical(folder));
  return !rel.empty() && *rel.begin() != "..";
}

std::vector<std::string> entries_under(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) out.push_back(e.path().string());
  return out;
}

}  // namespace

// What a fixture that never sets the data root does: the data module resolves the default root
// from the environment and stores a file there.
TEST(PrivateHome, ADefaultDataRootLiesInTheTestsOwnFolderUnderTheBuildTree) {
  for (const char* name :
       {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
    const char* value = std::getenv(name);
    ASSERT_NE(value, nullptr) << name;
    EXPECT_TRUE(lies_under(value, kHomes)) << name << "=" << value;
  }
  struct stat st {};
  ASSERT_EQ(::stat(std::getenv("XDG_RUNTIME_DIR"), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  kes::data::DataState state;
  auto root = kes::data::data_root(state);
  ASSERT_TRUE(root) << root.error();
  EXPECT_TRUE(lies_under(*root, kHomes)) << *root;
  auto file = kes::data::user_file(state, "probe.txt");
  ASSERT_TRUE(file) << file.error();
  std::ofstream(*file) << "written";
  EXPECT_TRUE(fs::exists(*file));
}

// The case above run as its own program, once without HOME and the XDG folders and once with all
// of them on an empty folder: that folder stays empty and the file lands under the build tree.
TEST(PrivateHome, AProgramStartedWithoutHomeWritesNothingOutsideItsBuildFolder) {
  char tmpl[] = "/tmp/kes-outside-home-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path outside = tmpl;
  const fs::path log = fs::path(tmpl).concat(".log");
  const std::vector<std::vector<std::string>> environments = {
      {"PATH=/usr/bin:/bin"},
      {"PATH=/usr/bin:/bin", "HOME=" + outside.string(),
       "XDG_DATA_HOME=" + (outside / ".local/share").string(),
       "XDG_CONFIG_HOME=" + (outside / ".config").string(),
       "XDG_CACHE_HOME=" + (outside / ".cache").string(),
       "XDG_RUNTIME_DIR=" + (outside / "run").string()}};
  // A pattern, not the case's bare name: the child then runs in the program's folder "all",
  // apart from the folder of that case, which CTest may be running beside this one.
  const fs::path probe =
      kHomes / "test_home_test" / "all" / "home/.local/share/com.kesoft.kes/1/user/probe.txt";
  for (const auto& env : environments) {
    SCOPED_TRACE(env.size() == 1 ? "without HOME" : "with HOME on another folder");
    kes::test::ChildOptions options;
    options.output = log.string();
    const pid_t child = kes::test::start_child({fs::read_symlink("/proc/self/exe").string(),
                                                "--gtest_filter=PrivateHome.ADefaultDataRoot*"},
                                               env, options);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    std::ifstream in(log);
    const std::string output((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(entries_under(outside), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(probe)) << probe;
    fs::remove(log);
  }
  fs::remove_all(outside);
}
