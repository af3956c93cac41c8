// The export of the vault as a CSV file in the layout of Safari, Firefox or Chromium.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <system_error>

#include "mod_passwords/csv.h"
#include "mod_passwords/store.h"
#include "mod_passwords/store_internal.h"
#include "records/row.h"
#include "url/url.h"
#include "util/random.h"

namespace kes::mod_passwords::csv {

namespace {

using store::detail::errno_text;

enum class Layout { Safari, Firefox, Chromium };

std::optional<Layout> layout_of(std::string_view format) {
  if (format == "safari") return Layout::Safari;
  if (format == "firefox") return Layout::Firefox;
  if (format == "chromium") return Layout::Chromium;
  return std::nullopt;
}

std::vector<std::string> header_of(Layout layout) {
  switch (layout) {
    case Layout::Safari:
      return {"Title", "URL", "Username", "Password", "Notes", "OTPAuth"};
    case Layout::Firefox:
      return {"url",  "username",    "password",     "httpRealm",          "formActionOrigin",
              "guid", "timeCreated", "timeLastUsed", "timePasswordChanged"};
    case Layout::Chromium:
      break;
  }
  return {"name", "url", "username", "password", "note"};
}

// Seconds as milliseconds, held at the ends of the 64-bit range.
std::string millis(std::int64_t secs) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (secs > kMax / 1000) return std::to_string(kMax);
  if (secs < kMin / 1000) return std::to_string(kMin);
  return std::to_string(secs * 1000);
}

std::vector<std::string> fields_of(Layout layout, const records::PasswordEntry& e) {
  const std::string address = e.url ? *e.url : e.origin;
  switch (layout) {
    case Layout::Safari:
      return {display_name(e),       address, e.username, e.password, e.note.value_or(""),
              e.otpauth.value_or("")};
    case Layout::Firefox:
      return {address,
              e.username,
              e.password,
              "",
              "",
              e.id,
              millis(e.created_at),
              e.last_used_at ? millis(*e.last_used_at) : "",
              millis(e.updated_at)};
    case Layout::Chromium:
      break;
  }
  return {display_name(e), address, e.username, e.password, e.note.value_or("")};
}

// The whole text into a new 0600 file beside `target`, synced, then renamed over it. Any failure
// removes the temporary file and leaves the target as it was.
Result<void> replace_file(const std::filesystem::path& target, std::string& text) {
  const std::filesystem::path temp =
      target.parent_path() / ("." + target.filename().string() + "." + random_hex(8) + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail("创建导出文件失败: " + errno_text(errno));
  Result<void> done;
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      done = fail("写入导出文件失败: " + errno_text(errno));
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (done && ::fsync(fd) != 0) done = fail("写入导出文件失败: " + errno_text(errno));
  if (::close(fd) != 0 && done) done = fail("写入导出文件失败: " + errno_text(errno));
  if (done && ::rename(temp.c_str(), target.c_str()) != 0) {
    done = fail("写入导出文件失败: " + errno_text(errno));
  }
  if (!done) ::unlink(temp.c_str());
  return done;
}

}  // namespace

std::string display_name(const records::PasswordEntry& entry) {
  if (entry.title && !entry.title->empty()) return *entry.title;
  if (auto parsed = url::parse(entry.origin);
      parsed && parsed->has_host() && !parsed->hostname().empty()) {
    return std::string(parsed->hostname());
  }
  return entry.origin;
}

Result<std::uint64_t> export_csv(app::AppState& state, const std::string& path,
                                 std::string_view format) {
  const auto layout = layout_of(format);
  if (!layout) return fail(std::string("不支持的导出格式"));
  auto entries = store::with_vault(
      state, [](db::Connection& conn) -> Result<std::vector<records::PasswordEntry>> {
        auto stmt = conn.prepare(
            "SELECT id, origin, url, username, password, title, note, otpauth, last_used_at, "
            "created_at, updated_at FROM password_entries");
        KES_VAULT_TRY(stmt);
        auto rows = records::collect_rows<records::PasswordEntry>(*stmt, store::entry_from_row);
        KES_VAULT_TRY(rows);
        return std::move(*rows);
      });
  if (!entries) return fail(std::move(entries).error());
  std::string text = "\xEF\xBB\xBF";
  text += record_text(header_of(*layout));
  for (const auto& e : *entries) text += record_text(fields_of(*layout, e));
  auto written = replace_file(path, text);
  // The text holds every password in clear.
  OPENSSL_cleanse(text.data(), text.size());
  if (!written) return fail(std::move(written).error());
  return static_cast<std::uint64_t>(entries->size());
}

}  // namespace kes::mod_passwords::csv
