// The password vault's test fixture, for the store's tests and for those of the windows' side: a
// data root of the test's own, the vault's events as they go out, the salt and vault files, and a
// vault set up and unlocked. `Base` provides `state`, the state the vault runs on: the vault's own
// part over a window table, or the whole application state of a tabs fixture.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events/events.h"
#include "mod_passwords/store.h"
#include "store_fixture.h"
#include "util/guarded.h"

namespace kes::test {

// 1024 bytes, byte i being i mod 256.
inline std::vector<std::uint8_t> counting_salt() {
  std::vector<std::uint8_t> salt(1024);
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i % 256);
  return salt;
}

inline constexpr std::string_view kUnlockedEvent =
    R"(tab://vault-state-changed win-1 {"state":"unlocked"})";
inline constexpr std::string_view kLockedEvent =
    R"(tab://vault-state-changed win-1 {"state":"locked"})";

template <class Base>
class VaultFixture : public Base {
 protected:
  using Strings = std::vector<std::string>;
  using Base::state;

  void SetUp() override {
    Base::SetUp();
    root_ = fresh_data_root("kes-vault", state);
    events::set_sink(
        [this](std::string_view name, const events::Target& target, std::string_view payload) {
          // Events go out once every state lock is released.
          EXPECT_EQ(guarded_locks_held(), 0) << name;
          std::lock_guard lock(events_mutex_);
          events_.push_back(std::string(name) + " " + target.text() + " " + std::string(payload));
        });
  }
  void TearDown() override {
    Base::TearDown();
    events::set_sink(nullptr);
    std::filesystem::remove_all(root_);
  }

  std::filesystem::path user(std::string_view name) const { return root_ / "1" / "user" / name; }
  void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  void write_counting_salt() { write_file(user("salt.pool"), counting_salt()); }
  std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  Strings take_events() {
    std::lock_guard lock(events_mutex_);
    return std::exchange(events_, {});
  }
  std::string status() { return *mod_passwords::store::vault_status(state); }
  // The names of the vaults set aside, in name order.
  Strings orphans() const {
    Strings out;
    for (const auto& e : std::filesystem::directory_iterator(root_ / "1" / "user")) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("passwords.sdb.orphaned-")) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // A vault set up with "password" over the counting salt, its events taken.
  void unlocked_vault() {
    write_counting_salt();
    ASSERT_TRUE(mod_passwords::store::init_step(state));
    auto made = mod_passwords::store::setup_vault(state, "password");
    ASSERT_TRUE(made) << made.error();
    take_events();
  }
  // Runs SQL on the open vault connection.
  void exec(std::string_view sql) {
    auto held = state.vault.lock();
    ASSERT_TRUE(held);
    ASSERT_TRUE((*held)->conn);
    auto done = (*held)->conn->execute(sql);
    ASSERT_TRUE(done) << done.error();
  }

  std::filesystem::path root_;
  std::mutex events_mutex_;
  Strings events_;
};

}  // namespace kes::test
