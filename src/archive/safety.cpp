#include "archive/safety.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include "util/random.h"
#include "util/unicode.h"
#include "util/unique_fd.h"

namespace kes::archive {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOverBudget = "解压总量超过 10GB 上限，已中止";

using Fd = kes::UniqueFd;

// Opens (creating when missing) each component below `base` without following a link, so that
// a link planted in the destination can never carry an entry outside it. Each folder created is
// added to `made`, relative to `base`.
Result<Fd> open_folder_chain(int base, std::span<const std::string> components,
                             std::vector<std::string>& made) {
  Fd current(::openat(base, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return fail("创建目录失败: " + system_error_text(errno));
  std::string relative;
  for (const auto& part : components) {
    relative += (relative.empty() ? "" : "/") + part;
    if (::mkdirat(current.get(), part.c_str(), 0755) == 0)
      made.push_back(relative);
    else if (errno != EEXIST)
      return fail("创建目录失败: " + system_error_text(errno));
    Fd next(::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return fail("创建目录失败: " + system_error_text(errno));
    current = std::move(next);
  }
  return current;
}

// Removes the folder `relative` ("a/b") below `base` if it is empty, reaching it without
// following a link: whatever stands there now, nothing outside the destination is touched.
void remove_if_empty(int base, const std::string& relative) {
  Fd parent(::openat(base, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::size_t start = 0;
  for (std::size_t slash = relative.find('/'); slash != std::string::npos;
       slash = relative.find('/', start)) {
    if (!parent.valid()) return;
    const std::string part = relative.substr(start, slash - start);
    parent =
        Fd(::openat(parent.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    start = slash + 1;
  }
  if (parent.valid()) ::unlinkat(parent.get(), relative.substr(start).c_str(), AT_REMOVEDIR);
}

Result<void> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("解压写入失败: " + system_error_text(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Adds n bytes to the running total, or says why the extraction must stop.
Result<void> charge(ExtractTally& tally, std::uint64_t copied, std::uint64_t n,
                    const Limits& limits) {
  const std::uint64_t before = tally.total_bytes + copied;
  if (before < tally.total_bytes || before + n < before) return fail("解压总量超上限，已中止");
  if (before + n > limits.max_bytes) return fail(std::string(kOverBudget));
  return {};
}

std::string name_text(const fs::path& p) {
  return lossy_utf8(p.filename().string());
}

// The path without trailing separators, so that "docs/" names the folder docs.
fs::path without_trailing_separator(fs::path p) {
  while (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
}

}  // namespace

std::string system_error_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

std::string too_many_entries(const Limits& limits) {
  return "压缩包条目数超上限（" + std::to_string(limits.max_entries) + "），已拒绝解压";
}

Result<std::vector<std::string>> check_entry_path(std::string_view name) {
  // A name cut at a NUL byte would land under another name than the one listed.
  if (name.find('\0') != std::string_view::npos)
    return fail("压缩包含非法条目（名称含 NUL 字符），已拒绝解压");
  std::string slashed(name);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  if (!slashed.empty() && slashed.front() == '/')
    return fail("压缩包含非法条目（绝对路径），已拒绝解压");
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= slashed.size()) {
    const std::size_t end = std::min(slashed.find('/', start), slashed.size());
    std::string piece = slashed.substr(start, end - start);
    if (piece == "..") return fail("压缩包含非法条目（路径穿越），已拒绝解压");
    if (!piece.empty() && piece != ".") parts.push_back(std::move(piece));
    start = end + 1;
  }
  if (parts.empty()) return fail("压缩包含空条目，已拒绝解压");
  for (const auto& piece : parts) {
    if (piece.size() >= 2 && piece[1] == ':')
      return fail("压缩包含非法条目（盘符路径），已拒绝解压");
  }
  return parts;
}

Result<void> extract_entry(const fs::path& dest_dir, std::string_view name, bool is_folder,
                           const ContentReader& content, ExtractTally& tally, const Limits& limits,
                           std::optional<std::uint64_t> declared_size) {
  auto parts = check_entry_path(name);
  if (!parts) return fail(std::move(parts).error());
  Fd base(::open(dest_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base.valid()) return fail("创建目录失败: " + system_error_text(errno));
  if (is_folder) {
    auto folder = open_folder_chain(base.get(), *parts, tally.folders_made);
    if (!folder) return fail(std::move(folder).error());
    return {};
  }
  if (declared_size) KES_TRY(charge(tally, 0, *declared_size, limits));

  // The first block comes before the file: a wrong password or a damaged entry fails here,
  // while an existing file of the same name is still whole.
  std::vector<char> buffer(kExtractBuffer);
  auto first = content(buffer);
  if (!first) return fail(std::move(first).error());
  KES_TRY(charge(tally, 0, *first, limits));

  const std::string leaf = parts->back();
  parts->pop_back();
  auto folder = open_folder_chain(base.get(), *parts, tally.folders_made);
  if (!folder) return fail(std::move(folder).error());
  struct stat existing {};
  if (::fstatat(folder->get(), leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(existing.st_mode)) {
    // A link in the destination is replaced by the plain file, never written through.
    if (::unlinkat(folder->get(), leaf.c_str(), 0) != 0)
      return fail("创建文件失败: " + system_error_text(errno));
  }
  Fd out(::openat(folder->get(), leaf.c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.valid()) return fail("创建文件失败: " + system_error_text(errno));

  auto abandon = [&](std::string text) -> Result<void> {
    out.reset();
    ::unlinkat(folder->get(), leaf.c_str(), 0);
    return fail(std::move(text));
  };
  std::uint64_t copied = 0;
  std::size_t n = *first;
  while (n > 0) {
    KES_TRY(write_all(out.get(), buffer.data(), n));
    copied += n;
    auto next = content(buffer);
    if (!next) return fail(std::move(next).error());
    n = *next;
    if (auto budget = charge(tally, copied, n, limits); !budget) {
      // The copy stops inside the file that would pass the limit; its partial bytes go.
      return abandon(std::move(budget).error());
    }
  }
  tally.total_bytes += copied;
  ++tally.files_written;
  return {};
}

MadeFolderGuard::~MadeFolderGuard() {
  if (kept_) return;
  if (!tally_.folders_made.empty()) {
    Fd base(::open(dest_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (base.valid())
      for (auto it = tally_.folders_made.rbegin(); it != tally_.folders_made.rend(); ++it)
        remove_if_empty(base.get(), *it);
  }
  if (made_) ::rmdir(dest_.c_str());  // succeeds only while the folder is empty
}

Result<bool> ensure_extract_dir(const fs::path& dest_dir) {
  std::error_code ec;
  if (fs::is_directory(dest_dir, ec)) return false;
  const fs::path target = without_trailing_separator(dest_dir);
  const fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  if (fs::symlink_status(target, ec).type() == fs::file_type::not_found &&
      fs::is_directory(parent, ec) && target.has_filename() && target.filename() != ".." &&
      ::mkdir(target.c_str(), 0755) == 0)
    return true;
  return fail("目标目录不存在");
}

Result<fs::path> unique_target_path(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return path;
  const fs::path stem = path.stem();
  if (stem.empty()) return fail("目标文件名无效");
  const std::string stem_text = lossy_utf8(stem.string());
  std::string ext = path.extension().string();
  if (!ext.empty()) ext = lossy_utf8(ext.substr(1));
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  for (std::uint64_t n = 1;; ++n) {
    std::string name = stem_text + " (" + std::to_string(n) + ")";
    if (!ext.empty()) name += "." + ext;
    fs::path candidate = parent / name;
    if (::lstat(candidate.c_str(), &info) != 0) return candidate;
  }
}

Result<fs::path> prepare_output(const fs::path& src, const fs::path& dest_dir,
                                std::string_view suffix) {
  struct stat info {};
  if (::stat(src.c_str(), &info) != 0) return fail("压缩源不存在");
  std::error_code ec;
  if (!fs::is_directory(dest_dir, ec)) return fail("目标目录不存在");
  const fs::path named = without_trailing_separator(src);
  if (!named.has_filename() || named.filename() == ".." || named.filename() == ".")
    return fail("压缩源路径无效");
  return unique_target_path(dest_dir / (name_text(named) + std::string(suffix)));
}

Result<void> walk_source(TreeWriter& writer, const fs::path& path, std::string_view prefix,
                         const std::optional<fs::path>& skip, std::uint64_t& files_added) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    return fail("读取文件元数据失败: " + system_error_text(errno));
  if (S_ISLNK(info.st_mode)) return {};
  const fs::path named = without_trailing_separator(path);
  if (!named.has_filename() || named.filename() == ".." || named.filename() == ".")
    return fail("路径无效");
  const std::string name = name_text(named);
  const std::string entry = prefix.empty() ? name : std::string(prefix) + "/" + name;
  if (S_ISDIR(info.st_mode)) {
    KES_TRY(writer.add_folder(entry + "/"));
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    if (ec) return fail("读取目录失败: " + ec.message());
    std::vector<fs::path> children;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      children.push_back(it->path());
    }
    std::sort(children.begin(), children.end());
    for (const auto& child : children)
      KES_TRY(walk_source(writer, child, entry, skip, files_added));
    return {};
  }
  if (skip) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    if (!ec && canonical == *skip) return {};
  }
  KES_TRY(writer.add_file(entry, path, info));
  ++files_added;
  return {};
}

namespace {

// Moves the finished archive from its working name to `target`, or to the next free
// "stem (n).ext" when another file took that name meanwhile; never over an existing file.
Result<fs::path> publish(const fs::path& working, fs::path target) {
  for (;;) {
    if (::renameat2(AT_FDCWD, working.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
      return target;
    int error = errno;
    if (error == EINVAL || error == ENOSYS) {
      // A file system without the no-replace rename: a hard link cannot replace either.
      if (::link(working.c_str(), target.c_str()) == 0) {
        ::unlink(working.c_str());
        return target;
      }
      error = errno;
    }
    if (error != EEXIST) return fail("写入压缩包失败: " + system_error_text(error));
    auto next = unique_target_path(target);
    if (!next) return fail(std::move(next).error());
    target = std::move(*next);
  }
}

constexpr std::string_view kPartSuffix = ".part";
constexpr std::size_t kPartRandomHex = 12;

// A working file of ours: ".NAME.<12 hex>.part".
bool is_part_name(std::string_view name) {
  if (name.size() < 1 + 1 + 1 + kPartRandomHex + kPartSuffix.size() || name.front() != '.' ||
      !name.ends_with(kPartSuffix))
    return false;
  const std::string_view rest = name.substr(0, name.size() - kPartSuffix.size());
  if (rest[rest.size() - kPartRandomHex - 1] != '.') return false;
  return std::all_of(rest.end() - kPartRandomHex, rest.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Removes the working files that compressions killed midway left in folder. A running
// compression holds a lock on its own, and one just created is spared by its age.
void remove_stale_parts(const fs::path& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return;
  std::error_code ec;
  std::vector<std::string> names;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_part_name(name)) names.push_back(name);
  }
  const std::time_t now = std::time(nullptr);
  for (const auto& name : names) {
    Fd part(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!part.valid() || ::fstat(part.get(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (now - info.st_mtime < 60) continue;
    if (::flock(part.get(), LOCK_EX | LOCK_NB) != 0) continue;
    ::unlinkat(dir.get(), name.c_str(), 0);
  }
}

}  // namespace

Result<records::ArchiveResult> compress_with(const fs::path& src, const fs::path& dest_dir,
                                             std::string_view suffix,
                                             const std::optional<std::string>& password,
                                             const WriterFactory& make_writer) {
  auto output = prepare_output(src, dest_dir, suffix);
  if (!output) return fail(std::move(output).error());
  // The archive is written under a hidden working name beside its own and takes its name only
  // when finished, so a crash midway never leaves a file that looks like a whole archive.
  remove_stale_parts(output->parent_path());
  fs::path working;
  Fd fd;
  for (;;) {
    working =
        output->parent_path() / ("." + output->filename().string() + "." + random_hex(6) + ".part");
    fd = Fd(::open(working.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.valid()) break;
    if (errno != EEXIST) return fail("创建压缩文件失败: " + system_error_text(errno));
  }
  // Held while the archive is written: the next compression into this folder leaves it alone.
  ::flock(fd.get(), LOCK_EX | LOCK_NB);
  auto run = [&]() -> Result<std::uint64_t> {
    auto writer = make_writer(fd.get());
    if (!writer) return fail(std::move(writer).error());
    if (password) {
      if (password->empty()) return fail("密码不能为空");
      KES_TRY((*writer)->set_password(*password));
    }
    std::error_code ec;
    std::optional<fs::path> skip;
    if (auto canonical = fs::canonical(working, ec); !ec) skip = canonical;
    std::uint64_t files = 0;
    KES_TRY(walk_source(**writer, src, "", skip, files));
    KES_TRY((*writer)->finish());
    if (::fsync(fd.get()) != 0) return fail("写入压缩包失败: " + system_error_text(errno));
    return files;
  };
  auto files = run();
  fd.reset();
  if (!files) {
    ::unlink(working.c_str());
    return fail(std::move(files).error());
  }
  auto published = publish(working, *output);
  if (!published) {
    ::unlink(working.c_str());
    return fail(std::move(published).error());
  }
  return records::ArchiveResult{lossy_utf8(published->string()), *files};
}

}  // namespace kes::archive
