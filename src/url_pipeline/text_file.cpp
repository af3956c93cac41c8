/*
 * Loads a whole regular file into memory for display, or returns a message saying why it could
 * not. Type and size are checked before the file is opened, so a directory or an oversized file is
 * refused without reading it.
 */
#include "url_pipeline/text_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "util/unicode.h"

namespace kes::commands {

namespace {

constexpr std::string_view kReadFailed = "读取文件失败: ";

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

// 1572864 bytes / 1048576 gives "1.5MB".
std::string too_large_text(std::uint64_t size) {
  char mib[64];
  std::snprintf(mib, sizeof mib, "%.1fMB", static_cast<double>(size) / 1048576.0);
  return "文件过大（" + std::string(mib) + "），请在外部编辑器打开";
}

Result<records::TextFileContent> read_text_file(std::string_view path) {
  namespace fs = std::filesystem;
  const fs::path file{std::string(path)};
  std::error_code ec;
  // Follows symbolic links, so a link to a regular file is accepted.
  const fs::file_status status = fs::status(file, ec);
  if (ec) return fail(std::string(kReadFailed) + ec.message());
  if (!fs::is_regular_file(status)) return fail("目标不是文件");
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec) return fail(std::string(kReadFailed) + ec.message());
  // A file of exactly the limit passes.
  if (size > kMaxTextFileBytes) return fail(too_large_text(size));

  std::unique_ptr<std::FILE, FileCloser> in(std::fopen(file.c_str(), "rb"));
  if (!in) return fail(std::string(kReadFailed) + std::strerror(errno));
  records::TextFileContent out;
  out.path = std::string(path);
  const std::string name = file.filename().string();
  // A name that is not valid UTF-8 is left unset, while `path` keeps its bytes.
  if (kes::is_valid_utf8(name)) out.name = name;
  // Never more than the limit, even when the file grew after the size was read.
  out.bytes.resize(static_cast<std::size_t>(size));
  // A short count is no error by itself: if the file shrank, the unfilled tail is cut off below.
  std::size_t filled = std::fread(out.bytes.data(), 1, out.bytes.size(), in.get());
  if (std::ferror(in.get())) return fail(std::string(kReadFailed) + std::strerror(errno));
  out.bytes.resize(filled);
  return out;
}

}  // namespace kes::commands
