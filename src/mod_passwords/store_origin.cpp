// The origin rule of the vault and the lookups that autofill and the save prompt make by origin.
// The lookups are silent: unless the vault is unlocked, and on any failure, they find nothing.
#include "mod_passwords/store.h"
#include "mod_passwords/store_internal.h"
#include "records/row.h"
#include "url/url.h"

namespace kes::mod_passwords::store {

std::optional<std::string> origin_of(std::string_view url) {
  auto parsed = url::parse(url);
  if (!parsed) return std::nullopt;
  const std::string_view scheme = parsed->scheme();
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (!parsed->has_host() || parsed->hostname().empty()) return std::nullopt;
  // host() carries ":port" only for a port other than the scheme's default.
  return std::string(scheme) + "://" + std::string(parsed->host());
}

bool is_never_save(PasswordsState& state, std::string_view origin) {
  auto listed = with_vault(state, [&](db::Connection& conn) -> Result<bool> {
    auto stmt = conn.reuse("SELECT 1 FROM never_save WHERE origin = ?1");
    // The macro binds stmt by reference, so it stays usable afterwards; its early return leaves
    // the lambda, not is_never_save.
    KES_VAULT_TRY(stmt);
    KES_VAULT_TRY((*stmt)->bind_all({std::string(origin)}));
    auto step = (*stmt)->step();
    KES_VAULT_TRY(step);
    return *step == db::Statement::Step::Row;
  });
  // False means either "not listed" or "couldn't be looked up"; a caller can't tell the two apart
  // here.
  return listed && *listed;
}

// Newest change first. The query leaves the password column out, so a summary list never carries
// secrets; find_by_origin_username is the lookup that reads it.
std::vector<PasswordSummary> list_for_origin(PasswordsState& state, std::string_view origin) {
  auto rows = with_vault(state, [&](db::Connection& conn) -> Result<std::vector<PasswordSummary>> {
    auto stmt = conn.prepare(
        "SELECT id, origin, url, username, title, note, otpauth, last_used_at, created_at, "
        "updated_at FROM password_entries WHERE origin = ?1 ORDER BY updated_at DESC");
    KES_VAULT_TRY(stmt);
    KES_VAULT_TRY(stmt->bind_all({std::string(origin)}));
    auto list = records::collect_rows<PasswordSummary>(*stmt, summary_from_row);
    KES_VAULT_TRY(list);
    return std::move(*list);
  });
  return rows ? std::move(*rows) : std::vector<PasswordSummary>{};
}

// The table is unique by id alone, so several rows may share origin and username; the order with
// LIMIT 1 picks the one updated last.
std::optional<PasswordEntry> find_by_origin_username(PasswordsState& state, std::string_view origin,
                                                     std::string_view username) {
  auto found = with_vault(state, [&](db::Connection& conn) -> Result<std::optional<PasswordEntry>> {
    auto stmt = conn.reuse(
        "SELECT id, origin, url, username, password, title, note, otpauth, last_used_at, "
        "created_at, updated_at FROM password_entries WHERE origin = ?1 AND username = ?2 "
        "ORDER BY updated_at DESC LIMIT 1");
    KES_VAULT_TRY(stmt);
    KES_VAULT_TRY((*stmt)->bind_all({std::string(origin), std::string(username)}));
    auto step = (*stmt)->step();
    KES_VAULT_TRY(step);
    // No matching row is a successful, empty answer and must be caught before entry_from_row,
    // which needs a current row.
    if (*step == db::Statement::Step::Done) return std::optional<PasswordEntry>();
    auto entry = entry_from_row(**stmt);
    KES_VAULT_TRY(entry);
    return std::optional<PasswordEntry>(std::move(*entry));
  });
  return found ? std::move(*found) : std::nullopt;
}

}  // namespace kes::mod_passwords::store
