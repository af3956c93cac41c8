// Password records: vault entries and summaries, the two steps of a CSV import, and the
// save-password question.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "db/db.h"
#include "json/json.h"

namespace kes::records {

struct PasswordEntry {
  std::string id;
  std::string origin;
  std::optional<std::string> url;
  std::string username;
  std::string password;
  std::optional<std::string> title;
  std::optional<std::string> note;
  std::optional<std::string> otpauth;
  std::optional<std::int64_t> last_used_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  static constexpr std::string_view json_name = "PasswordEntry";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("id", &PasswordEntry::id),
                      field("origin", &PasswordEntry::origin),
                      field("url", &PasswordEntry::url),
                      field("username", &PasswordEntry::username),
                      field("password", &PasswordEntry::password),
                      field("title", &PasswordEntry::title),
                      field("note", &PasswordEntry::note),
                      field("otpauth", &PasswordEntry::otpauth),
                      field("last_used_at", &PasswordEntry::last_used_at),
                      field("created_at", &PasswordEntry::created_at),
                      field("updated_at", &PasswordEntry::updated_at)};
  }
};

struct PasswordSummary {
  std::string id;
  std::string origin;
  std::optional<std::string> url;
  std::string username;
  std::optional<std::string> title;
  std::optional<std::string> note;
  std::optional<std::string> otpauth;
  std::optional<std::int64_t> last_used_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  static constexpr std::string_view json_name = "PasswordSummary";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("id", &PasswordSummary::id),
                      field("origin", &PasswordSummary::origin),
                      field("url", &PasswordSummary::url),
                      field("username", &PasswordSummary::username),
                      field("title", &PasswordSummary::title),
                      field("note", &PasswordSummary::note),
                      field("otpauth", &PasswordSummary::otpauth),
                      field("last_used_at", &PasswordSummary::last_used_at),
                      field("created_at", &PasswordSummary::created_at),
                      field("updated_at", &PasswordSummary::updated_at)};
  }
};

// One login read from an import file; note created_at comes before last_used_at here.
struct PasswordImportRow {
  std::string origin;
  std::optional<std::string> url;
  std::string username;
  std::string password;
  std::optional<std::string> title;
  std::optional<std::string> note;
  std::optional<std::string> otpauth;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> last_used_at;
  std::optional<std::int64_t> updated_at;

  static constexpr std::string_view json_name = "PasswordImportRow";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("origin", &PasswordImportRow::origin),
                      field("url", &PasswordImportRow::url),
                      field("username", &PasswordImportRow::username),
                      field("password", &PasswordImportRow::password),
                      field("title", &PasswordImportRow::title),
                      field("note", &PasswordImportRow::note),
                      field("otpauth", &PasswordImportRow::otpauth),
                      field("created_at", &PasswordImportRow::created_at),
                      field("last_used_at", &PasswordImportRow::last_used_at),
                      field("updated_at", &PasswordImportRow::updated_at)};
  }
};

struct ConflictSide {
  std::string origin;
  std::string username;
  std::optional<std::int64_t> last_used_at;
  std::int64_t updated_at = 0;

  static constexpr std::string_view json_name = "ConflictSide";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("origin", &ConflictSide::origin),
                      field("username", &ConflictSide::username),
                      field("last_used_at", &ConflictSide::last_used_at),
                      field("updated_at", &ConflictSide::updated_at)};
  }
};

struct ImportConflict {
  std::uint64_t index = 0;
  ConflictSide current;
  PasswordImportRow incoming;

  static constexpr std::string_view json_name = "ImportConflict";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("index", &ImportConflict::index),
                      field("current", &ImportConflict::current),
                      field("incoming", &ImportConflict::incoming)};
  }
};

struct PasswordImportPreview {
  std::string format;
  std::vector<PasswordImportRow> skipped;
  std::vector<PasswordImportRow> pending;
  std::vector<ImportConflict> conflicts;

  static constexpr std::string_view json_name = "PasswordImportPreview";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("format", &PasswordImportPreview::format),
                      field("skipped", &PasswordImportPreview::skipped),
                      field("pending", &PasswordImportPreview::pending),
                      field("conflicts", &PasswordImportPreview::conflicts)};
  }
};

struct PasswordImportResult {
  std::uint64_t imported = 0;
  std::uint64_t skipped = 0;
  std::uint64_t conflict_imported = 0;

  static constexpr std::string_view json_name = "PasswordImportResult";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("imported", &PasswordImportResult::imported),
                      field("skipped", &PasswordImportResult::skipped),
                      field("conflict_imported", &PasswordImportResult::conflict_imported)};
  }
};

// The popup_payload reply writes it directly; the tab://password-save-request event carries it
// through the in-memory road.
struct PasswordSaveRequest {
  std::string tab_id;
  std::string win_id;
  std::string origin;
  std::string username;
  bool exists = false;
  std::string nonce;

  static constexpr std::string_view json_name = "PasswordSaveRequest";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("tab_id", &PasswordSaveRequest::tab_id),
                      field("win_id", &PasswordSaveRequest::win_id),
                      field("origin", &PasswordSaveRequest::origin),
                      field("username", &PasswordSaveRequest::username),
                      field("exists", &PasswordSaveRequest::exists),
                      field("nonce", &PasswordSaveRequest::nonce)};
  }
};

// Vault rows selected as "id, origin, url, username, password, title, note, otpauth, last_used_at,
// created_at, updated_at" (the summary: the same without password), mapped by position.
Result<PasswordEntry> password_entry_from_row(const db::Statement& row);
Result<PasswordSummary> password_summary_from_row(const db::Statement& row);

}  // namespace kes::records
