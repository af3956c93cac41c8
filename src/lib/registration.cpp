/*
 * Builds the text of a freedesktop desktop entry and writes it to the applications folder.
 * register_browser runs the chain of program path, folder, then file, and stops with a log line at
 * the first failure, so its caller gets no error to handle.
 */
#include "lib/registration.h"

#include <cstdlib>
#include <system_error>

#include "logger/logger.h"
#include "platform/shell.h"
#include "util/atomic_file.h"

namespace kes::lib {
namespace {

// The Exec key's quoting: inside double quotes ", `, $ and \ take a backslash, and every
// backslash of the result is doubled again by the file's own string escaping. "%" is "%%".
std::string exec_quoted(const std::string& path) {
  // Example: /opt/a$b becomes /opt/a\$b in the first pass and "/opt/a\\$b" after the second; one
  // backslash in the path itself ends up as four.
  std::string inner;
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') inner.push_back('\\');
    if (c == '%') inner.push_back('%');
    inner.push_back(c);
  }
  std::string out = "\"";
  for (char c : inner) {
    if (c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string desktop_entry(const std::filesystem::path& exe) {
  std::string text;
  text += "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=Kestrova\n";
  // %u is added outside exec_quoted, which would double its percent sign and make it plain text
  // instead of the place for the address.
  text += "Exec=" + exec_quoted(exe.string()) + " %u\n";
  text += "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
  text += "Categories=Network;WebBrowser;\n";
  text += "Terminal=false\n";
  return text;
}

Result<std::filesystem::path> default_applications_dir() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  // A relative or empty value is passed over and HOME is used instead.
  if (data_home && *data_home == '/') return std::filesystem::path(data_home) / "applications";
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail("HOME is not set");
  return std::filesystem::path(home) / ".local" / "share" / "applications";
}

Result<void> write_desktop_entry(const std::filesystem::path& applications_dir,
                                 const std::filesystem::path& exe) {
  std::error_code ec;
  // A folder that already exists is no error here.
  std::filesystem::create_directories(applications_dir, ec);
  if (ec) return fail(applications_dir.string() + ": " + ec.message());
  return write_file_atomic(applications_dir / "kestrova.desktop", desktop_entry(exe));
}

void register_browser(const std::function<Result<std::filesystem::path>()>& applications_dir) {
  auto exe = platform::executable_path();
  if (!exe) {
    logger::error("[browser-reg] 获取 exe 路径失败: " + exe.error());
    return;
  }
  auto dir = applications_dir ? applications_dir() : default_applications_dir();
  if (!dir) {
    logger::error("[browser-reg] 注册浏览器关联失败: " + dir.error());
    return;
  }
  if (auto r = write_desktop_entry(*dir, *exe); !r)
    logger::error("[browser-reg] 注册浏览器关联失败: " + r.error());
}

}  // namespace kes::lib
