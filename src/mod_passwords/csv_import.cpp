// The import of password CSV files from other browsers: the rows of a file, their sorting
// against the vault, and the apply.
#include <algorithm>
#include <functional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "mod_passwords/csv.h"
#include "mod_passwords/store.h"
#include "mod_passwords/store_internal.h"
#include "util/atomic_file.h"
#include "util/clock.h"
#include "util/random.h"
#include "util/unicode.h"

namespace kes::mod_passwords::csv {

namespace {

using store::detail::errno_text;

// Passes when each wanted name equals some header exactly, so column order and extra columns don't
// matter. The names given must be lower-case, because read_import lower-cases the headers before
// it asks.
bool has_all(const std::vector<std::string>& headers,
             std::initializer_list<std::string_view> names) {
  return std::all_of(names.begin(), names.end(), [&](std::string_view n) {
    return std::find(headers.begin(), headers.end(), n) != headers.end();
  });
}

// The order of the tests settles files that would fit more than one layout: a header with both
// "name" and "title" beside the three shared columns is read as "chromium", and "httprealm" wins
// over either. The result also decides which title and note columns row_of reads.
std::optional<std::string> format_of(const std::vector<std::string>& headers) {
  if (has_all(headers, {"url", "username", "password", "httprealm"})) return "firefox";
  if (has_all(headers, {"name", "url", "username", "password"})) return "chromium";
  if (has_all(headers, {"title", "url", "username", "password"})) return "safari";
  return std::nullopt;
}

// The column as written; only an empty field (or none) is absent.
std::optional<std::string> raw_field(const std::vector<std::string>& headers, const Record& record,
                                     std::string_view name) {
  // The first matching header decides, even when its field is empty; a later column of the same
  // name is not tried. Unlike field_by_header, nothing is trimmed, so a password of two spaces
  // comes back as two spaces.
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (headers[i] != name) continue;
    if (i >= record.size() || record[i].empty()) return std::nullopt;
    return record[i];
  }
  return std::nullopt;
}

// A missing column, a blank field and text parse_time refuses all end as absent, so an unreadable
// time never costs the row.
std::optional<std::int64_t> time_field(const std::vector<std::string>& headers,
                                       const Record& record, std::string_view name) {
  auto text = field_by_header(headers, record, name);
  return text ? parse_time(*text) : std::nullopt;
}

// Turns a record into a row, or none when it can't serve as a login. Origin and user name together
// are the key for the later sorting, which is why an address without an origin drops the record
// while a missing user name becomes an empty string.
std::optional<records::PasswordImportRow> row_of(const std::string& format,
                                                 const std::vector<std::string>& headers,
                                                 const Record& record) {
  records::PasswordImportRow row;
  row.url = field_by_header(headers, record, "url");
  if (!row.url) return std::nullopt;
  auto origin = store::origin_of(*row.url);
  if (!origin) return std::nullopt;
  row.origin = std::move(*origin);
  row.username = field_by_header(headers, record, "username").value_or("");
  row.password = raw_field(headers, record, "password").value_or("");
  // One of the two is enough: a record with only a password is kept under the empty user name.
  if (row.username.empty() && row.password.empty()) return std::nullopt;
  if (format == "safari") {
    row.title = field_by_header(headers, record, "title");
    row.note = field_by_header(headers, record, "notes");
  } else if (format == "chromium") {
    row.title = field_by_header(headers, record, "name");
    row.note = field_by_header(headers, record, "note");
  }
  // These columns are looked up whatever the format; where the layout lacks them they simply stay
  // absent.
  row.otpauth = field_by_header(headers, record, "otpauth");
  row.created_at = time_field(headers, record, "timecreated");
  row.last_used_at = time_field(headers, record, "timelastused");
  row.updated_at = time_field(headers, record, "timepasswordchanged");
  return row;
}

// The rows of the file by (origin, user name), each key with the stored login it names: whether
// one is stored, the newest change of it (the last one loaded on a tie), and for each row whether
// its password is one the login is stored with. Only the passwords of stored logins the file
// names are read from the vault, and each only long enough to be compared.
struct LoginKey {
  // Both views point into the strings of the file's rows, so a lookup is valid only while those
  // rows are neither moved nor destroyed.
  std::string_view origin;
  std::string_view username;
  bool operator==(const LoginKey&) const = default;
};
struct LoginKeyHash {
  std::size_t operator()(const LoginKey& k) const {
    // The two hashes are mixed unevenly because a plain XOR would give 0 whenever origin and user
    // name are equal, and the same value for a swapped pair.
    const std::size_t a = std::hash<std::string_view>{}(k.origin);
    return a ^ (std::hash<std::string_view>{}(k.username) + 0x9e3779b97f4a7c15ULL + (a << 6) +
                (a >> 2));
  }
};
struct FileLogin {
  // Rows 0, 3 and 5 with one key give first_row 0 and last_row 5, with next_row[0] = 3,
  // next_row[3] = 5 and next_row[5] = kNoRow.
  std::size_t first_row = 0;  // the key's rows are chained through Sorting::next_row
  std::size_t last_row = 0;
  // Until this is set by match_stored, the two times below carry no meaning.
  bool stored = false;
  std::optional<std::int64_t> last_used_at;
  std::int64_t updated_at = 0;
};
struct Sorting {
  std::unordered_map<LoginKey, FileLogin, LoginKeyHash> logins;
  std::vector<std::size_t> next_row;       // the next row with the same key, or kNoRow
  std::vector<bool> password_stored;       // per row
  // Points at values inside logins. An unordered_map keeps its elements in place when it rehashes
  // or is moved, so the pointers hold, but erasing a login would break them.
  std::vector<const FileLogin*> login_of;  // per row
};
constexpr std::size_t kNoRow = static_cast<std::size_t>(-1);

// Groups the rows in one pass without copying a string. The chain grows at its tail, so each key's
// rows stay in file order.
Sorting key_rows(const std::vector<IndexedRow>& rows) {
  Sorting sorting;
  sorting.logins.reserve(rows.size());
  sorting.next_row.assign(rows.size(), kNoRow);
  sorting.password_stored.assign(rows.size(), false);
  sorting.login_of.resize(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i].row;
    auto [at, added] = sorting.logins.try_emplace(LoginKey{row.origin, row.username});
    // For a new key the row starts the chain; otherwise the former last row is linked to it.
    // last_row must still hold the old value here, so it is updated only afterwards.
    if (added)
      at->second.first_row = i;
    else
      sorting.next_row[at->second.last_row] = i;
    at->second.last_row = i;
    sorting.login_of[i] = &at->second;
  }
  return sorting;
}

// Scans the vault's table once and looks each entry up among the file's logins, rather than
// running a query per row. Only stored, the two times and password_stored change.
Result<void> match_stored(PasswordsState& state, const std::vector<IndexedRow>& rows,
                          Sorting& sorting) {
  return store::with_vault(state, [&](db::Connection& conn) -> Result<void> {
    auto stmt = conn.prepare(
        "SELECT origin, username, password, last_used_at, updated_at FROM password_entries");
    KES_VAULT_TRY(stmt);
    for (;;) {
      auto step = stmt->step();
      KES_VAULT_TRY(step);
      if (*step == db::Statement::Step::Done) break;
      auto origin = stmt->get<std::string>(0);
      auto username = stmt->get<std::string>(1);
      auto last_used = stmt->get<std::optional<std::int64_t>>(3);
      auto updated = stmt->get<std::int64_t>(4);
      KES_VAULT_TRY(origin);
      KES_VAULT_TRY(username);
      KES_VAULT_TRY(last_used);
      KES_VAULT_TRY(updated);
      auto found = sorting.logins.find(LoginKey{*origin, *username});
      // Entries the file doesn't name are left here, before their password column is fetched.
      if (found == sorting.logins.end()) continue;
      FileLogin& login = found->second;
      // The first entry found is taken whatever its time; after that an equal or later change
      // replaces it. With changes at 50, 80 and 80, the third one supplies the times.
      if (!login.stored || *updated >= login.updated_at) {
        login.last_used_at = *last_used;
        login.updated_at = *updated;
        login.stored = true;
      }
      auto password = stmt->get<std::string>(2);
      KES_VAULT_TRY(password);
      // Runs for older entries of the login too, so a row whose password matches any of them is
      // marked, not just one that matches the newest.
      for (std::size_t i = login.first_row; i != kNoRow; i = sorting.next_row[i]) {
        if (rows[i].row.password == *password) sorting.password_stored[i] = true;
      }
    }
    return {};
  });
}

// An absent value is bound as NULL, which is what lets COALESCE in the overwrite keep the stored
// column; an empty string would replace it.
db::Param text_or_null(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  return *v;
}
db::Param int_or_null(const std::optional<std::int64_t>& v) {
  if (!v) return nullptr;
  return *v;
}

}  // namespace

Result<ImportFile> read_import(std::string_view bytes) {
  // The mark has to go before parsing, or it would stick to the first header and that column would
  // not be recognised.
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  if (!is_valid_utf8(bytes)) return fail(std::string("导入文件不是 UTF-8 文本"));
  Reader reader(bytes);
  auto header = reader.next();
  if (!header) return fail("CSV 表头解析失败: " + header.error());
  // An empty file, or one of blank lines only, has no header record and gets the same error as an
  // unknown layout.
  if (!*header) return fail(std::string("无法识别的密码文件格式"));
  std::vector<std::string> headers;
  for (const auto& h : **header) headers.push_back(to_lower(trim_white_space(h)));
  auto format = format_of(headers);
  if (!format) return fail(std::string("无法识别的密码文件格式"));
  ImportFile file{std::move(*format), {}};
  // Room for a row a line, so that the rows are not moved again as the list grows.
  file.rows.reserve(static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')));
  // n counts records after the header, so the first one is number 2. A record that row_of refuses
  // still uses up its number: if record 2 has no address, the next usable row has index 3. The
  // numbers therefore count records, not lines of text, as a quoted field may span several lines.
  for (std::uint64_t n = 0;; ++n) {
    auto record = reader.next();
    if (!record) return fail("CSV 第 " + std::to_string(n + 2) + " 行解析失败: " + record.error());
    if (!*record) break;
    if (auto row = row_of(file.format, headers, **record))
      file.rows.push_back(IndexedRow{n + 2, std::move(*row)});
  }
  return file;
}

// The pending slot is written only at the end, so a file that can't be read, parsed or matched
// leaves an earlier pending import in place. A successful parse replaces it.
Result<records::PasswordImportPreview> parse_import(PasswordsState& state,
                                                    const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes) return fail("读取导入文件失败: " + errno_text(last_file_errno()));
  auto file = read_import(*bytes);
  if (!file) return fail(std::move(file).error());
  auto sorting = key_rows(file->rows);
  KES_TRY(match_stored(state, file->rows, sorting));

  // The values 0 to 2 index counts, so the enumerators and the array size must change together.
  enum class Sort : char { Pending, Skipped, Conflict };
  std::vector<Sort> sorts(file->rows.size());
  std::size_t counts[3] = {0, 0, 0};
  for (std::size_t i = 0; i < sorts.size(); ++i) {
    // A login not in the vault is pending; a stored one is skipped when the password is already
    // there, else it is a conflict for the user to decide. The sorting is finished for all rows
    // before the next loop starts moving them.
    sorts[i] = !sorting.login_of[i]->stored ? Sort::Pending
               : sorting.password_stored[i] ? Sort::Skipped
                                            : Sort::Conflict;
    ++counts[static_cast<int>(sorts[i])];
  }
  records::PasswordImportPreview preview;
  preview.format = file->format;
  preview.pending.reserve(counts[static_cast<int>(Sort::Pending)]);
  preview.skipped.reserve(counts[static_cast<int>(Sort::Skipped)]);
  preview.conflicts.reserve(counts[static_cast<int>(Sort::Conflict)]);
  for (std::size_t i = 0; i < sorts.size(); ++i) {
    // From here the rows are moved out, which invalidates the keys in sorting.logins. Only the
    // login_of pointers may be used now, not a lookup.
    auto& [index, row] = file->rows[i];
    switch (sorts[i]) {
      case Sort::Pending:
        preview.pending.push_back(std::move(row));
        break;
      case Sort::Skipped:
        preview.skipped.push_back(std::move(row));
        break;
      case Sort::Conflict: {
        const FileLogin& login = *sorting.login_of[i];
        // Copies origin and user name, so it must be built before row is moved into the conflict.
        records::ConflictSide current{row.origin, row.username, login.last_used_at,
                                      login.updated_at};
        preview.conflicts.push_back(
            records::ImportConflict{index, std::move(current), std::move(row)});
        break;
      }
    }
  }
  // Copied rather than moved, because the preview goes back to the caller with the same rows.
  PendingImport pending{preview.pending, preview.conflicts, preview.skipped.size()};
  KES_TRY(state.password_import_pending.with(
      [&](std::optional<PendingImport>& slot) { slot = std::move(pending); }));
  return preview;
}

Result<records::PasswordImportResult> apply_import(PasswordsState& state,
                                                   const std::vector<std::uint64_t>& chosen) {
  // Taking and clearing happen in one step under the slot's access, so a second apply finds
  // nothing, and a failed one needs the file parsed again.
  auto taken = state.password_import_pending.with(
      [](std::optional<PendingImport>& slot) { return std::exchange(slot, std::nullopt); });
  if (!taken) return fail(std::move(taken).error());
  if (!*taken) return fail(std::string("没有待导入的数据（请先选择文件解析）"));
  const PendingImport& pending = **taken;
  // Holds record numbers as the preview gave them. Repeated numbers collapse, and numbers that
  // match no conflict have no effect.
  const std::set<std::uint64_t> wanted(chosen.begin(), chosen.end());
  auto result =
      store::with_vault(state, [&](db::Connection& conn) -> Result<records::PasswordImportResult> {
        const std::int64_t now = clock::now_secs();
        // A large import touches far more pages of the table and its indexes than the vault's
        // cache holds; each page spilled mid-transaction is encrypted and written twice. The
        // cache grows for the commit only.
        auto cache = db::query_row(conn, "PRAGMA cache_size", {}, [](const db::Statement& row) {
          return row.get<std::int64_t>(0);
        });
        KES_VAULT_TRY(cache);
        // Puts the old cache size back on each way out, early error returns included. It is
        // declared before the transaction, so it is destroyed after it and the restore runs once
        // the transaction has ended.
        struct CacheBack {
          db::Connection& conn;
          std::int64_t pages;
          ~CacheBack() {
            kes::ignore(conn.execute("PRAGMA cache_size=" + std::to_string(pages)),
                        "the cache size only tunes speed, and the connection is the import's own");
          }
        } cache_back{conn, *cache};
        // SQLite reads a negative cache size as KiB, so this allows 128 MiB; the value read above
        // is put back in whatever form it had.
        KES_VAULT_TRY(conn.execute("PRAGMA cache_size=-131072"));
        auto tx = db::Transaction::begin(conn);
        KES_VAULT_TRY(tx);
        // Each pending row becomes a new entry with a fresh id. Times the file lacks become the
        // moment of the import, one value shared by the whole run.
        for (const auto& r : pending.rows) {
          KES_VAULT_TRY(conn.run(
              "INSERT INTO password_entries (id, origin, url, username, password, title, note, "
              "otpauth, last_used_at, created_at, updated_at) "
              "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)",
              {uuid_v4(), r.origin, text_or_null(r.url), r.username, r.password,
               text_or_null(r.title), text_or_null(r.note), text_or_null(r.otpauth),
               int_or_null(r.last_used_at), r.created_at.value_or(now),
               r.updated_at.value_or(now)}));
        }
        std::uint64_t overwritten = 0;
        for (const auto& c : pending.conflicts) {
          // Conflicts the user did not choose are left as stored and are not counted in the
          // result.
          if (!wanted.count(c.index)) continue;
          const auto& r = c.incoming;
          // What the file leaves out stays as stored; the password and address are the file's.
          KES_VAULT_TRY(conn.run(
              "UPDATE password_entries SET password=?1, url=?2, title=COALESCE(?3, title), "
              "note=COALESCE(?4, note), otpauth=COALESCE(?5, otpauth), "
              "last_used_at=COALESCE(?6, last_used_at), updated_at=?7 "
              "WHERE origin=?8 AND username=?9",
              {r.password, text_or_null(r.url), text_or_null(r.title), text_or_null(r.note),
               text_or_null(r.otpauth), int_or_null(r.last_used_at), now, r.origin, r.username}));
          ++overwritten;
        }
        // An error return before this point leaves the inserts and overwrites uncommitted, so the
        // import lands whole or not at all.
        KES_VAULT_TRY(tx->commit());
        return records::PasswordImportResult{pending.rows.size(), pending.skipped, overwritten};
      });
  if (!result) return fail(std::move(result).error());
  // Announced only after the commit has succeeded and with_vault has returned.
  store::emit_password_changed(state, "", "");
  return result;
}

}  // namespace kes::mod_passwords::csv
