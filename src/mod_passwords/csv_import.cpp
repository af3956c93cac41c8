// The import of password CSV files from other browsers: the rows of a file, their sorting
// against the vault, and the apply.
#include <algorithm>
#include <functional>
#include <set>
#include <unordered_map>
#include <utility>

#include "mod_passwords/csv.h"
#include "mod_passwords/store.h"
#include "mod_passwords/store_internal.h"
#include "util/atomic_file.h"
#include "util/random.h"
#include "util/unicode.h"

namespace kes::mod_passwords::csv {

namespace {

using store::detail::errno_text;

bool has_all(const std::vector<std::string>& headers,
             std::initializer_list<std::string_view> names) {
  return std::all_of(names.begin(), names.end(), [&](std::string_view n) {
    return std::find(headers.begin(), headers.end(), n) != headers.end();
  });
}

std::optional<std::string> format_of(const std::vector<std::string>& headers) {
  if (has_all(headers, {"url", "username", "password", "httprealm"})) return "firefox";
  if (has_all(headers, {"name", "url", "username", "password"})) return "chromium";
  if (has_all(headers, {"title", "url", "username", "password"})) return "safari";
  return std::nullopt;
}

// The column as written; only an empty field (or none) is absent.
std::optional<std::string> raw_field(const std::vector<std::string>& headers, const Record& record,
                                     std::string_view name) {
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (headers[i] != name) continue;
    if (i >= record.size() || record[i].empty()) return std::nullopt;
    return record[i];
  }
  return std::nullopt;
}

std::optional<std::int64_t> time_field(const std::vector<std::string>& headers,
                                       const Record& record, std::string_view name) {
  auto text = field_by_header(headers, record, name);
  return text ? parse_time(*text) : std::nullopt;
}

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
  if (row.username.empty() && row.password.empty()) return std::nullopt;
  if (format == "safari") {
    row.title = field_by_header(headers, record, "title");
    row.note = field_by_header(headers, record, "notes");
  } else if (format == "chromium") {
    row.title = field_by_header(headers, record, "name");
    row.note = field_by_header(headers, record, "note");
  }
  row.otpauth = field_by_header(headers, record, "otpauth");
  row.created_at = time_field(headers, record, "timecreated");
  row.last_used_at = time_field(headers, record, "timelastused");
  row.updated_at = time_field(headers, record, "timepasswordchanged");
  return row;
}

// A stored login as the sorting sees it: every password it is stored with, and the entry with
// the newest change (the last one loaded on a tie).
struct StoredLogin {
  std::set<std::string> passwords;
  records::ConflictSide newest;
  bool any = false;
};

struct LoginKey {
  std::string origin;
  std::string username;
  bool operator==(const LoginKey&) const = default;
};
struct LoginKeyHash {
  std::size_t operator()(const LoginKey& k) const {
    const std::size_t a = std::hash<std::string>{}(k.origin);
    return a ^ (std::hash<std::string>{}(k.username) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};
using StoredLogins = std::unordered_map<LoginKey, StoredLogin, LoginKeyHash>;

Result<StoredLogins> load_stored(app::AppState& state) {
  return store::with_vault(state, [](db::Connection& conn) -> Result<StoredLogins> {
    auto stmt = conn.prepare(
        "SELECT origin, username, password, last_used_at, updated_at FROM password_entries");
    KES_VAULT_TRY(stmt);
    StoredLogins logins;
    for (;;) {
      auto step = stmt->step();
      KES_VAULT_TRY(step);
      if (*step == db::Statement::Step::Done) break;
      auto origin = stmt->get<std::string>(0);
      auto username = stmt->get<std::string>(1);
      auto password = stmt->get<std::string>(2);
      auto last_used = stmt->get<std::optional<std::int64_t>>(3);
      auto updated = stmt->get<std::int64_t>(4);
      KES_VAULT_TRY(origin);
      KES_VAULT_TRY(username);
      KES_VAULT_TRY(password);
      KES_VAULT_TRY(last_used);
      KES_VAULT_TRY(updated);
      StoredLogin& login = logins[LoginKey{*origin, *username}];
      login.passwords.insert(std::move(*password));
      if (!login.any || *updated >= login.newest.updated_at) {
        login.newest = records::ConflictSide{*origin, *username, *last_used, *updated};
        login.any = true;
      }
    }
    return logins;
  });
}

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
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  if (!is_valid_utf8(bytes)) return fail(std::string("导入文件不是 UTF-8 文本"));
  Reader reader(bytes);
  auto header = reader.next();
  if (!header) return fail("CSV 表头解析失败: " + header.error());
  if (!*header) return fail(std::string("无法识别的密码文件格式"));
  std::vector<std::string> headers;
  for (const auto& h : **header) headers.push_back(to_lower(trim_white_space(h)));
  auto format = format_of(headers);
  if (!format) return fail(std::string("无法识别的密码文件格式"));
  ImportFile file{std::move(*format), {}};
  for (std::uint64_t n = 0;; ++n) {
    auto record = reader.next();
    if (!record) return fail("CSV 第 " + std::to_string(n + 2) + " 行解析失败: " + record.error());
    if (!*record) break;
    if (auto row = row_of(file.format, headers, **record))
      file.rows.push_back(IndexedRow{n + 2, std::move(*row)});
  }
  return file;
}

Result<records::PasswordImportPreview> parse_import(app::AppState& state, const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes) return fail("读取导入文件失败: " + errno_text(last_file_errno()));
  auto file = read_import(*bytes);
  if (!file) return fail(std::move(file).error());
  auto stored = load_stored(state);
  if (!stored) return fail(std::move(stored).error());

  records::PasswordImportPreview preview;
  preview.format = file->format;
  for (auto& [index, row] : file->rows) {
    auto match = stored->find(LoginKey{row.origin, row.username});
    if (match == stored->end()) {
      preview.pending.push_back(std::move(row));
    } else if (match->second.passwords.count(row.password)) {
      preview.skipped.push_back(std::move(row));
    } else {
      preview.conflicts.push_back(
          records::ImportConflict{index, match->second.newest, std::move(row)});
    }
  }
  app::PendingImport pending{preview.pending, preview.conflicts, preview.skipped.size()};
  KES_TRY(state.password_import_pending.with(
      [&](std::optional<app::PendingImport>& slot) { slot = std::move(pending); }));
  return preview;
}

Result<records::PasswordImportResult> apply_import(app::AppState& state,
                                                   const std::vector<std::uint64_t>& chosen) {
  auto taken = state.password_import_pending.with(
      [](std::optional<app::PendingImport>& slot) { return std::exchange(slot, std::nullopt); });
  if (!taken) return fail(std::move(taken).error());
  if (!*taken) return fail(std::string("没有待导入的数据（请先选择文件解析）"));
  const app::PendingImport& pending = **taken;
  const std::set<std::uint64_t> wanted(chosen.begin(), chosen.end());
  auto result =
      store::with_vault(state, [&](db::Connection& conn) -> Result<records::PasswordImportResult> {
        const std::int64_t now = store::detail::now_secs();
        auto tx = db::Transaction::begin(conn);
        KES_VAULT_TRY(tx);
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
        KES_VAULT_TRY(tx->commit());
        return records::PasswordImportResult{pending.rows.size(), pending.skipped, overwritten};
      });
  if (!result) return fail(std::move(result).error());
  store::emit_password_changed(state, "", "");
  return result;
}

}  // namespace kes::mod_passwords::csv
