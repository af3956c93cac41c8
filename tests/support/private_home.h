// Private user folders for a test program: HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and
// XDG_RUNTIME_DIR under the build tree, so that nothing a test runs (a fixture that leaves the data
// root empty, a child it starts, the engine's caches) reads or writes the developer's own profile.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kes::test {

struct PrivateHome {
  std::filesystem::path folder;   // <build>/test-homes/<program>/<test>, holding home/
  std::filesystem::path home;     // HOME; the XDG folders are the usual ones under it
  std::filesystem::path runtime;  // XDG_RUNTIME_DIR, mode 0700
};

// Empties (or makes) the folders of `program`'s run of `test` under `build_dir` and points this
// process's environment at them. Call it before anything reads the environment or starts a thread:
// setenv is not safe beside a thread that reads it. The runtime folder has a short name of its own
// (sockets go there, and a socket's path is limited to 107 bytes).
PrivateHome use_private_home(const std::filesystem::path& build_dir, std::string_view program,
                             std::string_view test);

// The test a gtest command line runs alone (the --gtest_filter ctest passes for each case), or
// "all" for any other selection.
std::string selected_test(int argc, char** argv);

}  // namespace kes::test
