// Opening passwords.sdb with its key, the start-up rule, and the lock states with their event.
#include <chrono>
#include <ctime>
#include <system_error>

#include "data/data.h"
#include "events/events.h"
#include "json/json.h"
#include "logger/logger.h"
#include "mod_passwords/store.h"
#include "mod_passwords/store_internal.h"

namespace kes::mod_passwords::store {

namespace {

// The schema batch, in the layout older files were made with.
constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS password_entries (
  id           TEXT PRIMARY KEY,
  origin       TEXT NOT NULL,
  url          TEXT,
  username     TEXT NOT NULL,
  password     TEXT NOT NULL,
  title        TEXT,
  note         TEXT,
  otpauth      TEXT,
  last_used_at INTEGER,
  created_at   INTEGER NOT NULL,
  updated_at   INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_entries_origin ON password_entries(origin);
CREATE TABLE IF NOT EXISTS never_save (
  origin TEXT PRIMARY KEY
);
)";

struct UpgradeColumn {
  std::string_view name;
  std::string_view type;
};
// Columns that files of earlier versions may lack, tested in this order.
constexpr UpgradeColumn kUpgradeColumns[] = {
    {"url", "TEXT"},     {"title", "TEXT"},           {"note", "TEXT"},
    {"otpauth", "TEXT"}, {"last_used_at", "INTEGER"},
};

bool column_present(db::Connection& conn, std::string_view name) {
  auto stmt = conn.prepare("SELECT 1 FROM pragma_table_info('password_entries') WHERE name = ?1");
  if (!stmt) return false;
  if (!stmt->bind_all({std::string(name)})) return false;
  auto step = stmt->step();
  return step && *step == db::Statement::Step::Row;
}

Result<void> add_missing_columns(db::Connection& conn) {
  for (const auto& column : kUpgradeColumns) {
    if (column_present(conn, column.name)) continue;
    std::string sql = "ALTER TABLE password_entries ADD COLUMN ";
    sql += column.name;
    sql += ' ';
    sql += column.type;
    sql += ';';
    if (auto added = conn.execute(sql); !added) {
      return fail("密码库补列失败（" + std::string(column.name) + "）: " + added.error());
    }
  }
  return {};
}

// Present: an entry whose size is above 0 bytes.
bool vault_file_present(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return !ec && size > 0;
}

bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

std::string utc_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
  return text;
}

// A vault keyed with a salt file that is gone can never open again, but its bytes are the user's:
// it moves aside under a name not taken yet. A failed rename leaves it where it is.
void set_orphan_aside(const std::filesystem::path& vault) {
  const std::string base = vault.filename().string() + ".orphaned-" + utc_stamp();
  std::filesystem::path target = vault.parent_path() / base;
  for (int n = 1; entry_exists(target); ++n) {
    target = vault.parent_path() / (base + "-" + std::to_string(n));
  }
  std::error_code ec;
  std::filesystem::rename(vault, target, ec);
  if (ec) return;
  logger::debug("[vault] passwords.sdb does not fit the new salt file; kept as " +
                target.filename().string());
}

Result<void> install_connection(PasswordsState& state, db::Connection conn) {
  KES_TRY(state.vault.with([&](VaultState& vault) {
    vault.conn = std::move(conn);  // a connection installed meanwhile closes here
    vault.kind = VaultKind::Unlocked;
  }));
  emit_vault_state(state, state_word(VaultKind::Unlocked));
  return {};
}

Result<void> open_and_install(PasswordsState& state, std::string_view password, CreateFile create) {
  auto key = derive_master_key(state, password);
  if (!key) return fail(std::move(key).error());
  auto path = vault_path(state);
  if (!path) return fail(std::move(path).error());
  auto conn = open_with_key(*path, key->bytes, create);
  if (!conn) return fail(std::move(conn).error());
  return install_connection(state, std::move(*conn));
}

}  // namespace

std::string op_error(std::string_view db_error) {
  return "密码库操作失败: " + std::string(db_error);
}

std::string_view state_word(VaultKind kind) {
  switch (kind) {
    case VaultKind::Locked:
      return "locked";
    case VaultKind::Unlocked:
      return "unlocked";
    case VaultKind::Unconfigured:
      break;
  }
  return "unconfigured";
}

Result<std::filesystem::path> vault_path(PasswordsState& state) {
  auto dir = data::versioned_data_dir(state);
  if (!dir) return fail(std::move(dir).error());
  return *dir / "user" / kVaultFileName;
}

Result<db::Connection> open_with_key(const std::filesystem::path& path,
                                     std::span<const std::uint8_t, 32> key, CreateFile create) {
  auto conn = db::Connection::open(
      path, create == CreateFile::Yes ? db::OpenMode::ReadWriteCreate : db::OpenMode::ReadWrite);
  if (!conn) return fail("密码库打开失败: " + conn.error());
  // On every failure below the connection closes as it goes out of scope.
  if (auto keyed = db::set_raw_key(*conn, key); !keyed)
    return fail("密码库解锁失败: " + keyed.error());
  // A SQLite without the cipher would take the key statement silently and write in clear.
  if (auto version = db::cipher_version(*conn); !version) {
    return fail("密码库解锁失败: " + version.error());
  }
  // The first read of the file under the key tells a wrong key or damaged file in the library's
  // own words ("file is not a database"); the schema batch run first would answer "out of memory".
  constexpr std::string_view kNoFitText = "密码库建表失败（密钥不符或文件损坏）: ";
  if (auto read = db::query_row(*conn, "SELECT count(*) FROM sqlite_master", {},
                                [](const db::Statement& row) { return row.get<std::int64_t>(0); });
      !read) {
    return fail(std::string(kNoFitText) + read.error());
  }
  if (auto schema = conn->execute(kSchema); !schema) {
    return fail(std::string(kNoFitText) + schema.error());
  }
  KES_TRY(add_missing_columns(*conn));
  return conn;
}

VaultKind init_vault(PasswordsState& state) {
  auto salt = salt_pool_path(state);
  const bool salt_existed = salt && entry_exists(*salt);
  if (!ensure_salt_pool(state)) return VaultKind::Unconfigured;
  auto vault = vault_path(state);
  if (!vault) return VaultKind::Unconfigured;
  const bool present = vault_file_present(*vault);
  if (salt_existed || !present) {
    return present ? VaultKind::Locked : VaultKind::Unconfigured;
  }
  set_orphan_aside(*vault);
  return VaultKind::Unconfigured;
}

Result<void> init_step(PasswordsState& state) {
  const VaultKind kind = init_vault(state);
  kes::ignore(state.vault.with([&](VaultState& vault) {
    vault.conn.reset();
    vault.kind = kind;
  }),
              "only a poisoned lock fails, and the state is past help then");
  return {};
}

Result<void> setup_vault(PasswordsState& state, std::string_view password) {
  auto kind = state.vault.with([](VaultState& vault) { return vault.kind; });
  if (!kind) return fail(std::move(kind).error());
  if (*kind != VaultKind::Unconfigured) return fail(std::string(kAlreadyExistsText));
  return open_and_install(state, password, CreateFile::Yes);
}

Result<void> unlock_vault(PasswordsState& state, std::string_view password) {
  auto kind = state.vault.with([](VaultState& vault) { return vault.kind; });
  if (!kind) return fail(std::move(kind).error());
  // Only a vault that was never made is created here; one that vanished stays gone.
  const CreateFile create = *kind == VaultKind::Unconfigured ? CreateFile::Yes : CreateFile::No;
  return open_and_install(state, password, create);
}

Result<void> lock_vault(PasswordsState& state) {
  auto locked = state.vault.with([](VaultState& vault) {
    if (vault.kind != VaultKind::Unlocked) return false;
    vault.conn.reset();
    vault.kind = VaultKind::Locked;
    return true;
  });
  if (!locked) return fail(std::move(locked).error());
  if (*locked) emit_vault_state(state, state_word(VaultKind::Locked));
  return {};
}

Result<std::string> vault_status(PasswordsState& state) {
  return state.vault.with([](VaultState& vault) { return std::string(state_word(vault.kind)); });
}

Result<db::Connection*> require_unlocked(VaultState& vault) {
  switch (vault.kind) {
    case VaultKind::Unconfigured:
      return fail(std::string(kNotCreatedText));
    case VaultKind::Locked:
      return fail(std::string(kLockedText));
    case VaultKind::Unlocked:
      break;
  }
  if (!vault.conn) return fail(std::string(kLockedText));
  return &*vault.conn;
}

void emit_vault_state(PasswordsState& state, std::string_view word) {
  json::Object payload;
  payload.set("state", json::Value(word));
  events::emit_to_windows(state, kVaultStateEvent, json::Value(std::move(payload)));
}

}  // namespace kes::mod_passwords::store
