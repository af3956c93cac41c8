// The download store's test fixture, for the store's tests and for those of the popup: a data root
// of the test's own, the stand-in shell, the events as they go out (with the state locks held at
// the time) and the list file. `State` is the state the store runs on: its own part over a window
// table, or the whole application state.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "events/events.h"
#include "platform/headless/headless_shell.h"
#include "runtime/runtime.h"
#include "store_fixture.h"
#include "wait.h"
#include "util/guarded.h"

namespace kes::test {

struct Emitted {
  std::string name;
  std::string target;
  std::string payload;
  int locks_held = 0;
};

template <class State>
class DownloadsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fresh_data_root("kes-downloads", state_);
    platform::install_shell(&shell_);
    events::set_sink(
        [this](std::string_view name, const events::Target& target, std::string_view payload) {
          std::lock_guard lock(mutex_);
          emitted_.push_back(
              {std::string(name), target.text(), std::string(payload), guarded_locks_held()});
        });
  }
  void TearDown() override {
    // Watchers still armed must not outlive the state they read.
    runtime::stop();
    events::set_sink(nullptr);
    platform::install_shell(nullptr);
    std::filesystem::remove_all(root_);
  }

  std::filesystem::path file() const { return root_ / "1" / "user" / "downloads.json"; }
  std::filesystem::path bad_file() const { return root_ / "1" / "user" / "downloads.json.bad"; }

  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void write(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
  }

  std::vector<Emitted> emitted(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::vector<Emitted> out;
    for (const auto& e : emitted_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  void clear_emitted() {
    std::lock_guard lock(mutex_);
    emitted_.clear();
  }
  // Waits (bounded) until `n` events of `name` arrived.
  bool wait_for(std::string_view name, std::size_t n) {
    return kes::test::poll_until([&] { return emitted(name).size() >= n; },
                                 std::chrono::seconds(5));
  }

  std::filesystem::path root_;
  State state_;
  platform::HeadlessShell shell_;
  std::mutex mutex_;
  std::vector<Emitted> emitted_;
};

}  // namespace kes::test
