// The password vault: user/passwords.sdb, encrypted by SQLCipher with a raw 32-byte key that is
// derived (Argon2id) from the master password and the 1,024-byte salt file user/salt.pool, and
// never stored. PasswordsState.vault (the vault's part of the application state) holds the lock
// state and, while unlocked, the one connection.
//
// Every entry operation takes the vault lock, passes the guard (require_unlocked) and does all its
// database work under the lock; database failures come back as "密码库操作失败: {}". Events are
// sent after the commit, once the lock is released. Set-up and unlock derive the key and open the
// file without the lock and take it again only to install the connection. The master password
// and the key appear in no log, error text or reply.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/db.h"
#include "mod_passwords/vault_state.h"
#include "records/password.h"
#include "util/result.h"

namespace kes::mod_passwords::store {

using records::PasswordEntry;
using records::PasswordSummary;

inline constexpr std::string_view kSaltFileName = "salt.pool";
inline constexpr std::string_view kVaultFileName = "passwords.sdb";
inline constexpr std::size_t kSaltLength = 1024;

inline constexpr std::string_view kNotCreatedText = "密码库尚未创建";
inline constexpr std::string_view kLockedText = "密码库已锁定，请先解锁";
inline constexpr std::string_view kAlreadyExistsText = "密码库已存在，无需创建";
inline constexpr std::string_view kBothEmptyText = "用户名与密码不能都为空";

inline constexpr std::string_view kVaultStateEvent = "tab://vault-state-changed";
inline constexpr std::string_view kPasswordChangedEvent = "tab://password-changed";

// ---- Salt file and key -------------------------------------------------------------------------

// The 32-byte vault key; wiped when it goes.
struct MasterKey {
  std::array<std::uint8_t, 32> bytes{};
  MasterKey() = default;
  MasterKey(const MasterKey&) = delete;
  MasterKey& operator=(const MasterKey&) = delete;
  MasterKey(MasterKey&& other) noexcept;
  MasterKey& operator=(MasterKey&&) = delete;
  ~MasterKey();
};

// <data folder>/user/salt.pool; creates nothing.
Result<std::filesystem::path> salt_pool_path(PasswordsState& state);
// Writes 1,024 random bytes to a new salt file when nothing is at its path ("盐池写入失败: {}");
// whatever is there already is left alone.
Result<void> ensure_salt_pool(PasswordsState& state);
// Argon2id (v0x13, 2 passes, 32768 KiB, 1 lane) over the password's bytes as received and the
// salt file's 1,024 bytes.
Result<MasterKey> derive_master_key(PasswordsState& state, std::string_view password);
// The same derivation over a given salt.
Result<MasterKey> derive_key_with_salt(std::string_view password,
                                       std::span<const std::uint8_t> salt);

// ---- Opening and the lock states
// -----------------------------------------------------------------

// <data folder>/user/passwords.sdb; creates nothing.
Result<std::filesystem::path> vault_path(PasswordsState& state);

enum class CreateFile { Yes, No };
// Opens (creating the file only with CreateFile::Yes), keys the connection, requires SQLCipher 4,
// makes sure of the schema and adds the columns an older file lacks.
Result<db::Connection> open_with_key(const std::filesystem::path& path,
                                     std::span<const std::uint8_t, 32> key, CreateFile create);

// The first state: unconfigured or locked, by the start-up rule. A vault that the salt file just
// made can no longer open is renamed aside to passwords.sdb.orphaned-<UTC time>, never deleted.
VaultKind init_vault(PasswordsState& state);
// Init's step: stores init_vault's answer in PasswordsState.vault; never fails.
Result<void> init_step(PasswordsState& state);

// vault_setup: only while unconfigured ("密码库已存在，无需创建").
Result<void> setup_vault(PasswordsState& state, std::string_view password);
// vault_unlock: while unconfigured it creates the vault; otherwise the file must still be there.
Result<void> unlock_vault(PasswordsState& state, std::string_view password);
// vault_lock: closes the connection of an unlocked vault and sends "locked"; else nothing.
Result<void> lock_vault(PasswordsState& state);
// "unconfigured", "locked" or "unlocked".
Result<std::string> vault_status(PasswordsState& state);
std::string_view state_word(VaultKind kind);

// tab://vault-state-changed {"state": word} to every window of the table.
void emit_vault_state(PasswordsState& state, std::string_view word);

// The guard: the open connection, or "密码库尚未创建" / "密码库已锁定，请先解锁".
Result<db::Connection*> require_unlocked(VaultState& vault);
// "密码库操作失败: {}".
std::string op_error(std::string_view db_error);

// Runs `work(conn)` (returning Result<T>, its database errors already made op_error texts) under
// the vault lock behind the guard. A poisoned lock answers the poisoned-lock text itself.
template <class F>
auto with_vault(PasswordsState& state, F&& work) -> std::invoke_result_t<F, db::Connection&> {
  auto held = state.vault.lock();
  if (!held) return fail(std::move(held).error());
  auto conn = require_unlocked(**held);
  if (!conn) return fail(std::move(conn).error());
  return std::forward<F>(work)(**conn);
}

// ---- Entries and the never-save list
// -------------------------------------------------------------

Result<PasswordSummary> summary_from_row(const db::Statement& row);
Result<PasswordEntry> entry_from_row(const db::Statement& row);

// Newest updated_at first.
Result<std::vector<PasswordSummary>> list_entries(PasswordsState& state);
Result<std::optional<PasswordEntry>> get_entry(PasswordsState& state, std::string_view id);
// "条目不存在: {}" for an unknown id; tells the windows with the entry's origin.
Result<void> delete_entry(PasswordsState& state, std::string_view id);
// Silent: nothing happens unless the vault is unlocked, and a failure is dropped.
void touch_last_used(PasswordsState& state, std::string_view id);

// Byte order.
Result<std::vector<std::string>> list_never_save(PasswordsState& state);
Result<void> add_never_save(PasswordsState& state, std::string_view origin);
Result<void> remove_never_save(PasswordsState& state, std::string_view origin);

// The newest entry of (origin, user name) gets the password and url, or a new entry is made.
Result<PasswordEntry> save_entry(PasswordsState& state, std::string_view origin,
                                 std::string_view username, std::string_view password,
                                 const std::optional<std::string>& url);

struct EntryEdit {
  std::string id;
  std::string username;
  std::string password;  // empty: the stored one stays
  std::optional<std::string> url;
  std::optional<std::string> title;
  std::optional<std::string> note;
  std::optional<std::string> otpauth;
};
// Url, title, note and otpauth trimmed of White_Space, blank ones stored as NULL; the user name
// as given; the origin is kept.
Result<PasswordEntry> update_entry(PasswordsState& state, const EntryEdit& edit);

// ---- Origins ---------------------------------------------------------------------------------

// "scheme://host" or "scheme://host:port" (a port other than the scheme's default) of an http or
// https address with a host, the host as the WHATWG parser writes it; none for anything else.
std::optional<std::string> origin_of(std::string_view url);
// The lookups by origin are silent: a vault that is not unlocked, or a failing query, finds
// nothing.
bool is_never_save(PasswordsState& state, std::string_view origin);
// The origin's entries, newest updated_at first.
std::vector<PasswordSummary> list_for_origin(PasswordsState& state, std::string_view origin);
// The newest entry of (origin, user name), both compared byte for byte.
std::optional<PasswordEntry> find_by_origin_username(PasswordsState& state, std::string_view origin,
                                                     std::string_view username);

// tab://password-changed {"origin", "username"} to every window of the table.
void emit_password_changed(PasswordsState& state, std::string_view origin,
                           std::string_view username);

}  // namespace kes::mod_passwords::store
