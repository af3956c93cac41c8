// The export of the vault as a CSV file in the layout of Safari, Firefox or Chromium.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "mod_passwords/csv.h"
#include "mod_passwords/store.h"
#include "mod_passwords/store_internal.h"
#include "records/row.h"
#include "url/url.h"
#include "util/atomic_file.h"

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

// The export file: written through an 8 KiB buffer into a private (0600) temporary file that
// replaces the target once complete. Until then the target stays as it was; a file that does
// not get there is removed, so no partial export is left behind. Error texts are the system's.
class ExportFile {
 public:
  static constexpr std::size_t kBufferSize = 8 * 1024;

  explicit ExportFile(std::filesystem::path target) : target_(std::move(target)) {
    buffer_.reserve(kBufferSize);
  }
  ExportFile(const ExportFile&) = delete;
  ExportFile& operator=(const ExportFile&) = delete;
  ~ExportFile() {
    // The buffer held passwords in clear.
    OPENSSL_cleanse(buffer_.data(), buffer_.size());
  }

  Result<void> create() {
    auto opened = AtomicFileWriter::open(target_, FileMode::Private);
    if (!opened) return fail(errno_text(last_file_errno()));
    writer_.emplace(std::move(*opened));
    return {};
  }
  // Adds bytes, writing out the buffer first when they do not fit.
  Result<void> write(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > kBufferSize) {
      KES_TRY(drain());
      // A piece as large as the buffer goes out directly, so the buffer never grows.
      if (bytes.size() >= kBufferSize) return write_out(bytes);
    }
    buffer_.append(bytes);
    return {};
  }
  // Writes out what is buffered and puts the file in the target's place.
  Result<void> finish() {
    KES_TRY(drain());
    if (auto done = writer_->commit(); !done) return fail(errno_text(last_file_errno()));
    return {};
  }

 private:
  Result<void> drain() {
    auto written = write_out(buffer_);
    OPENSSL_cleanse(buffer_.data(), buffer_.size());
    buffer_.clear();
    return written;
  }
  Result<void> write_out(std::string_view bytes) {
    if (auto written = writer_->write(bytes); !written) {
      return fail(errno_text(last_file_errno()));
    }
    return {};
  }

  std::filesystem::path target_;
  std::string buffer_;
  std::optional<AtomicFileWriter> writer_;
};

// One record as record_text() makes it, piece by piece into the file, so that no copy of the
// whole record is made; the writer's error text.
Result<void> write_record(ExportFile& file, const std::vector<std::string>& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) KES_TRY(file.write(","));
    std::string_view field = fields[i];
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
      KES_TRY(file.write(field));
      continue;
    }
    KES_TRY(file.write("\""));
    for (std::size_t quote; (quote = field.find('"')) != std::string_view::npos;) {
      KES_TRY(file.write(field.substr(0, quote + 1)));
      KES_TRY(file.write("\""));
      field.remove_prefix(quote + 1);
    }
    KES_TRY(file.write(field));
    KES_TRY(file.write("\""));
  }
  return file.write("\n");
}

void cleanse(std::vector<std::string>& fields) {
  for (auto& f : fields) OPENSSL_cleanse(f.data(), f.size());
}

}  // namespace

std::string csv_error(std::string_view writer_error) {
  return "CSV 处理失败: " + std::string(writer_error);
}

std::string export_write_error(std::string_view system_error) {
  return "写入导出文件失败: " + std::string(system_error);
}

std::string display_name(const records::PasswordEntry& entry) {
  if (entry.title && !entry.title->empty()) return *entry.title;
  if (auto parsed = url::parse(entry.origin);
      parsed && parsed->has_host() && !parsed->hostname().empty()) {
    return std::string(parsed->hostname());
  }
  return entry.origin;
}

Result<std::uint64_t> export_csv(PasswordsState& state, const std::string& path,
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
  ExportFile file(path);
  if (auto made = file.create(); !made) return fail("创建导出文件失败: " + made.error());
  if (auto bom = file.write("\xEF\xBB\xBF"); !bom) return fail(export_write_error(bom.error()));
  if (auto header = write_record(file, header_of(*layout)); !header) {
    return fail(csv_error(header.error()));
  }
  for (const auto& e : *entries) {
    auto fields = fields_of(*layout, e);
    auto written = write_record(file, fields);
    cleanse(fields);
    if (!written) return fail(csv_error(written.error()));
  }
  if (auto done = file.finish(); !done) return fail(export_write_error(done.error()));
  return static_cast<std::uint64_t>(entries->size());
}

}  // namespace kes::mod_passwords::csv
