// Entries and the never-save list: reads, the save from a prompt, the edit form's update, deletes
// and the last-used stamp. Each write runs in one transaction that every failure rolls back.
#include <algorithm>
#include <chrono>

#include "events/events.h"
#include "json/json.h"
#include "mod_passwords/store.h"
#include "mod_passwords/store_internal.h"
#include "records/row.h"
#include "util/clock.h"
#include "util/random.h"
#include "util/unicode.h"

namespace kes::mod_passwords::store {

namespace {

// Differs from kEntryColumns in lacking password, so listing entries never reads the passwords out
// of the database.
constexpr std::string_view kSummaryColumns =
    "id, origin, url, username, title, note, otpauth, last_used_at, created_at, updated_at";
constexpr std::string_view kEntryColumns =
    "id, origin, url, username, password, title, note, otpauth, last_used_at, created_at, "
    "updated_at";

// The tail goes into the SQL as it is, so it must be fixed text; values belong in bound parameters
// such as ?1.
std::string select_entries(std::string_view columns, std::string_view tail) {
  std::string sql = "SELECT ";
  sql += columns;
  sql += " FROM password_entries ";
  sql += tail;
  return sql;
}

// nullptr is bound as SQL NULL, which keeps an absent value distinct from an empty string.
db::Param optional_param(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}

// Trimmed of White_Space; absent when nothing is left.
std::optional<std::string> trimmed_or_null(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view t = trim_white_space(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Runs on a connection the caller already holds, so it can take part in the caller's transaction.
// An unknown id is an empty optional, not an error; get_entry passes that on, while update_entry
// turns it into a failure. Database errors come back unwrapped, for the caller's KES_VAULT_TRY.
Result<std::optional<PasswordEntry>> entry_by_id(db::Connection& conn, std::string_view id) {
  auto stmt = conn.reuse(select_entries(kEntryColumns, "WHERE id = ?1"));
  if (!stmt) return fail(std::move(stmt).error());
  KES_TRY((*stmt)->bind_all({std::string(id)}));
  auto step = (*stmt)->step();
  if (!step) return fail(std::move(step).error());
  if (*step == db::Statement::Step::Done) return std::optional<PasswordEntry>();
  auto entry = entry_from_row(**stmt);
  if (!entry) return fail(std::move(entry).error());
  return std::optional<PasswordEntry>(std::move(*entry));
}

std::string missing_entry_text(std::string_view id) {
  return "条目不存在: " + std::string(id);
}

}  // namespace

Result<PasswordSummary> summary_from_row(const db::Statement& row) {
  return records::password_summary_from_row(row);
}

Result<PasswordEntry> entry_from_row(const db::Statement& row) {
  return records::password_entry_from_row(row);
}

Result<std::vector<PasswordSummary>> list_entries(PasswordsState& state) {
  return with_vault(state, [](db::Connection& conn) -> Result<std::vector<PasswordSummary>> {
    auto stmt = conn.prepare(select_entries(kSummaryColumns, "ORDER BY updated_at DESC"));
    KES_VAULT_TRY(stmt);
    auto rows = records::collect_rows<PasswordSummary>(*stmt, summary_from_row);
    KES_VAULT_TRY(rows);
    return std::move(*rows);
  });
}

Result<std::optional<PasswordEntry>> get_entry(PasswordsState& state, std::string_view id) {
  return with_vault(state, [&](db::Connection& conn) -> Result<std::optional<PasswordEntry>> {
    auto entry = entry_by_id(conn, id);
    KES_VAULT_TRY(entry);
    return std::move(*entry);
  });
}

Result<void> delete_entry(PasswordsState& state, std::string_view id) {
  // The work returns the origin so that the event can be sent after with_vault has let go of the
  // lock.
  auto origin = with_vault(state, [&](db::Connection& conn) -> Result<std::string> {
    auto tx = db::Transaction::begin(conn);
    KES_VAULT_TRY(tx);
    std::string origin;
    {
      // The origin has to be read before the row is deleted. The block ends the statement handle's
      // life before the delete and the commit run.
      auto stmt = conn.reuse("SELECT origin FROM password_entries WHERE id = ?1");
      KES_VAULT_TRY(stmt);
      KES_VAULT_TRY((*stmt)->bind_all({std::string(id)}));
      auto step = (*stmt)->step();
      KES_VAULT_TRY(step);
      if (*step == db::Statement::Step::Done) return fail(missing_entry_text(id));
      auto found = (*stmt)->get<std::string>(0);
      KES_VAULT_TRY(found);
      origin = std::move(*found);
    }
    KES_VAULT_TRY(conn.run("DELETE FROM password_entries WHERE id = ?1", {std::string(id)}));
    KES_VAULT_TRY(tx->commit());
    return origin;
  });
  if (!origin) return fail(std::move(origin).error());
  // Only the origin was read, so the event carries an empty user name.
  emit_password_changed(state, *origin, "");
  return {};
}

void touch_last_used(PasswordsState& state, std::string_view id) {
  kes::ignore(with_vault(state,
                         [&](db::Connection& conn) -> Result<void> {
                           // updated_at is left alone, so using an entry does not move it in lists
                           // sorted by that column. An unknown id matches no row and is no error.
                           KES_VAULT_TRY(conn.run(
                               "UPDATE password_entries SET last_used_at = ?1 WHERE id = ?2",
                               {clock::now_secs(), std::string(id)}));
                           return {};
                         }),
              "the last-used time is a hint; the fill itself went through");
}

Result<std::vector<std::string>> list_never_save(PasswordsState& state) {
  auto origins = with_vault(state, [](db::Connection& conn) -> Result<std::vector<std::string>> {
    // Without ORDER BY the rows have no promised order; the sort after the lock is released sets
    // it.
    auto stmt = conn.prepare("SELECT origin FROM never_save");
    KES_VAULT_TRY(stmt);
    auto rows = records::collect_rows<std::string>(
        *stmt, [](const db::Statement& row) { return row.get<std::string>(0); });
    KES_VAULT_TRY(rows);
    return std::move(*rows);
  });
  // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp).
  if (origins) std::sort(origins->begin(), origins->end());
  return origins;
}

Result<void> add_never_save(PasswordsState& state, std::string_view origin) {
  return with_vault(state, [&](db::Connection& conn) -> Result<void> {
    // OR IGNORE turns a uniqueness conflict into success without a change.
    KES_VAULT_TRY(
        conn.run("INSERT OR IGNORE INTO never_save (origin) VALUES (?1)", {std::string(origin)}));
    return {};
  });
}

Result<void> remove_never_save(PasswordsState& state, std::string_view origin) {
  return with_vault(state, [&](db::Connection& conn) -> Result<void> {
    // An origin that is not on the list matches no row, and the call still succeeds.
    KES_VAULT_TRY(conn.run("DELETE FROM never_save WHERE origin = ?1", {std::string(origin)}));
    return {};
  });
}

// Looks for an entry to update and writes the result in one transaction under one hold of the
// lock, so no other save through with_vault can slip in between and make a second entry for the
// same pair. The returned entry is put together in memory along the way, not read back from the
// table.
Result<PasswordEntry> save_entry(PasswordsState& state, std::string_view origin,
                                 std::string_view username, std::string_view password,
                                 const std::optional<std::string>& url) {
  // One of the two may be empty. This is checked before the guard, so it is the answer even while
  // the vault is locked.
  if (username.empty() && password.empty()) return fail(std::string(kBothEmptyText));
  auto saved = with_vault(state, [&](db::Connection& conn) -> Result<PasswordEntry> {
    // Read once, so a new entry's created_at and updated_at are equal.
    const std::int64_t now = clock::now_secs();
    auto tx = db::Transaction::begin(conn);
    KES_VAULT_TRY(tx);
    PasswordEntry entry;
    entry.origin = std::string(origin);
    entry.url = url;
    entry.username = std::string(username);
    entry.password = std::string(password);
    entry.updated_at = now;
    bool found = false;
    {
      // Several entries may share the pair; just the most recently updated one is changed and the
      // others stay as they are.
      auto stmt = conn.reuse(
          "SELECT id, created_at, title, note, otpauth, last_used_at FROM password_entries "
          "WHERE origin = ?1 AND username = ?2 ORDER BY updated_at DESC LIMIT 1");
      KES_VAULT_TRY(stmt);
      KES_VAULT_TRY((*stmt)->bind_all({entry.origin, entry.username}));
      auto step = (*stmt)->step();
      KES_VAULT_TRY(step);
      if (*step == db::Statement::Step::Row) {
        found = true;
        // These columns are not touched by the update below; they are read so that the returned
        // entry matches the whole row, with its old id and creation time.
        KES_VAULT_TRY(records::read_columns(**stmt, entry.id, entry.created_at, entry.title,
                                            entry.note, entry.otpauth, entry.last_used_at));
      }
    }
    if (found) {
      // The url is replaced even when none was given, in which case the stored one becomes NULL.
      KES_VAULT_TRY(
          conn.run("UPDATE password_entries SET password = ?1, url = ?2, updated_at = ?3 "
                   "WHERE id = ?4",
                   {entry.password, optional_param(entry.url), now, entry.id}));
    } else {
      entry.id = uuid_v4();
      entry.created_at = now;
      KES_VAULT_TRY(conn.run(
          "INSERT INTO password_entries (id, origin, url, username, password, title, note, "
          "otpauth, last_used_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
          "?8, ?9, ?10, ?11)",
          {entry.id, entry.origin, optional_param(entry.url), entry.username, entry.password,
           nullptr, nullptr, nullptr, nullptr, now, now}));
    }
    KES_VAULT_TRY(tx->commit());
    return entry;
  });
  // A failed save returns here, so the windows hear only of committed changes.
  if (!saved) return saved;
  emit_password_changed(state, saved->origin, saved->username);
  return saved;
}

// Loads the stored entry, lays the edit over it and writes it back in one transaction. What the
// edit form does not cover, namely origin, created_at and last_used_at, comes through unchanged,
// in the table and in the returned entry.
Result<PasswordEntry> update_entry(PasswordsState& state, const EntryEdit& edit) {
  // An empty password means "keep the stored one", but together with an empty user name the edit
  // is refused before the stored entry is looked at.
  if (edit.username.empty() && edit.password.empty()) return fail(std::string(kBothEmptyText));
  auto updated = with_vault(state, [&](db::Connection& conn) -> Result<PasswordEntry> {
    const std::int64_t now = clock::now_secs();
    auto tx = db::Transaction::begin(conn);
    KES_VAULT_TRY(tx);
    auto stored = entry_by_id(conn, edit.id);
    KES_VAULT_TRY(stored);
    if (!*stored) return fail(missing_entry_text(edit.id));
    PasswordEntry entry = std::move(**stored);
    entry.username = edit.username;
    // The password is the one field where empty means unchanged. An empty user name is stored as
    // given, and a blank title such as "  " clears the old one to NULL.
    if (!edit.password.empty()) entry.password = edit.password;
    entry.url = trimmed_or_null(edit.url);
    entry.title = trimmed_or_null(edit.title);
    entry.note = trimmed_or_null(edit.note);
    entry.otpauth = trimmed_or_null(edit.otpauth);
    entry.updated_at = now;
    KES_VAULT_TRY(conn.run(
        "UPDATE password_entries SET username = ?1, password = ?2, url = ?3, title = ?4, "
        "note = ?5, otpauth = ?6, updated_at = ?7 WHERE id = ?8",
        {entry.username, entry.password, optional_param(entry.url), optional_param(entry.title),
         optional_param(entry.note), optional_param(entry.otpauth), now, entry.id}));
    KES_VAULT_TRY(tx->commit());
    return entry;
  });
  if (!updated) return updated;
  // The event names the user name as it is after the edit, not the one it replaced.
  emit_password_changed(state, updated->origin, updated->username);
  return updated;
}

// Called by the writers above after with_vault has returned, so the vault lock is no longer held
// while windows are notified. The payload names the entry but leaves its password out.
void emit_password_changed(PasswordsState& state, std::string_view origin,
                           std::string_view username) {
  json::Object payload;
  payload.set("origin", json::Value(origin));
  payload.set("username", json::Value(username));
  events::emit_to_windows(state, kPasswordChangedEvent, json::Value(std::move(payload)));
}

}  // namespace kes::mod_passwords::store
