// Password CSV files in the layouts of other browsers: a small CSV reader and writer with the
// settings these files need (comma, double quotes with doubled quotes inside, CR, LF or CR LF
// between records, records of any length, nothing trimmed), and the export of the vault.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mod_passwords/vault_state.h"
#include "records/password.h"
#include "util/result.h"

namespace kes::mod_passwords::csv {

using Record = std::vector<std::string>;

// Reads one record at a time from a whole text. Lines with nothing on them are passed over. A
// double quote opens quoting only as a field's first character; elsewhere it is a character of
// the field, as in Python's csv module. The one error is a quoted field still open at the end
// ("unterminated quoted field").
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  // The next record; none at the end.
  Result<std::optional<Record>> next();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// A field enclosed in double quotes (its quotes doubled) only when it holds a comma, a double
// quote, a CR or an LF.
std::string field_text(std::string_view field);
// The fields joined by commas, then one LF.
std::string record_text(const std::vector<std::string>& fields);

// The value of the column whose (trimmed, lower-cased) header is `name`: the first such header
// counts; absent when there is none, the record is shorter, or the field is blank; else the field
// trimmed of White_Space.
std::optional<std::string> field_by_header(const std::vector<std::string>& headers,
                                           const Record& record, std::string_view name);
// A signed decimal integer of Unix time; 10^11 and more are milliseconds. Absent for anything
// else.
std::optional<std::int64_t> parse_time(std::string_view text);

// ---- Import ------------------------------------------------------------------------------------

// One usable record of an import file with its record number (the header is 1).
struct IndexedRow {
  std::uint64_t index = 0;
  records::PasswordImportRow row;
};
struct ImportFile {
  std::string format;  // "firefox", "chromium" or "safari"
  std::vector<IndexedRow> rows;
};

// The file's bytes as read: an optional byte-order mark, UTF-8, the header's layout, then each
// record with an http(s) address and a user name or password as a row. Passwords are kept
// exactly as written (only an empty one is absent); the other fields are trimmed.
Result<ImportFile> read_import(std::string_view bytes);

// password_import_parse: reads the file, sorts its rows against the vault by origin and user
// name (pending, skipped, conflicts) and keeps the pending import for the apply.
Result<records::PasswordImportPreview> parse_import(PasswordsState& state, const std::string& path);
// password_import_apply: takes the pending import (gone whatever follows) and in one transaction
// inserts its rows and overwrites the chosen conflicts; an overwrite keeps a stored title, note,
// one-time-password text and last use that the file does not give.
Result<records::PasswordImportResult> apply_import(PasswordsState& state,
                                                   const std::vector<std::uint64_t>& chosen);

// ---- Export ------------------------------------------------------------------------------------

// The "Title" / "name" column: the title, else the host of the origin, else the origin.
std::string display_name(const records::PasswordEntry& entry);

// "CSV 处理失败: {}": writing the header or a record failed (a system error met while the
// writer empties its buffer included).
std::string csv_error(std::string_view writer_error);
// "写入导出文件失败: {}": the byte-order mark or the final flush of the file failed.
std::string export_write_error(std::string_view system_error);

// Writes every entry in the layout of "safari", "firefox" or "chromium" to `path`, streamed
// through an 8 KiB buffer: first to a private temporary file beside it, then renamed over it, so
// that a failure leaves an existing file as it was and no partial export. The number of entries
// written.
Result<std::uint64_t> export_csv(PasswordsState& state, const std::string& path,
                                 std::string_view format);

}  // namespace kes::mod_passwords::csv
