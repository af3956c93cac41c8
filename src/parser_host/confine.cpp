// Where a script may read and write: reads stay inside the session's allowed folder, writes
// inside its cache folder, both tested on fully resolved paths.
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "parser_host/child_internal.h"
#include "util/os_error.h"

namespace kes::parser_host {
namespace {

namespace fs = std::filesystem;

std::string slash_form(std::string_view request) {
  std::string out(request);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

Result<std::string> canonical(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return kes::fail(os_error_text(errno));
  return std::string(resolved);
}

// Component-wise: "/a/bc" is not inside "/a/b"; the folder itself is inside.
bool is_inside(const std::string& folder, const std::string& target) {
  if (target == folder) return true;
  if (folder == "/") return true;
  return target.size() > folder.size() && target.compare(0, folder.size(), folder) == 0 &&
         target[folder.size()] == '/';
}

}  // namespace

Result<std::string> confine_read(std::string_view allowed_dir, std::string_view request) {
  const std::string normalised = slash_form(request);
  const fs::path joined =
      normalised.empty() ? fs::path(allowed_dir) : fs::path(allowed_dir) / normalised;
  auto folder = canonical(std::string(allowed_dir));
  if (!folder) return kes::fail("允许目录不可访问: " + folder.error());
  auto target = canonical(joined.string());
  if (!target) return kes::fail("目标不可访问: " + target.error());
  if (!is_inside(*folder, *target)) return kes::fail("读取越界（超出允许目录）: " + normalised);
  return *target;
}

Result<std::string> confine_write(std::string_view cache_dir, std::string_view request) {
  const std::string normalised = slash_form(request);
  const std::string outside = "写入越界（超出缓存目录）: " + normalised;
  if (!normalised.empty() && normalised.front() == '/') {
    return kes::fail("写入越界（不允许绝对路径）");
  }
  // The text alone must not climb above the folder.
  int depth = 0;
  for (std::size_t start = 0; start <= normalised.size();) {
    std::size_t end = normalised.find('/', start);
    if (end == std::string::npos) end = normalised.size();
    const std::string_view piece = std::string_view(normalised).substr(start, end - start);
    if (piece == "..") {
      if (depth == 0) return kes::fail(outside);
      --depth;
    } else if (!piece.empty() && piece != ".") {
      ++depth;
    }
    start = end + 1;
  }
  const fs::path joined = fs::path(cache_dir) / normalised;
  auto folder = canonical(std::string(cache_dir));
  if (!folder) return kes::fail("缓存目录不可访问: " + folder.error());
  // Links that already exist inside the folder must not lead out of it.
  for (fs::path probe = joined;; probe = probe.parent_path()) {
    if (auto resolved = canonical(probe.string())) {
      if (!is_inside(*folder, *resolved)) return kes::fail(outside);
      break;
    }
    if (!probe.has_relative_path() || probe.parent_path() == probe) return kes::fail(outside);
  }
  return joined.string();
}

}  // namespace kes::parser_host
