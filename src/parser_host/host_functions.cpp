// The ten functions of the script's `host` object: reading the file and its folder, zip
// archives, page output, the log line and the session's cache folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "parser_host/child_internal.h"
#include "util/os_error.h"
#include "util/unicode.h"

namespace kes::parser_host {
namespace {

namespace fs = std::filesystem;

// Kind::Error marks a failure met while doing the work, such as a missing permission, a refused
// path or a failed read; the text reaches the script as given.
Throw error(std::string message) {
  return Throw{Throw::Kind::Error, std::move(message)};
}
// Used where KES_STRING_ARG cannot convert an argument and where writeCache lacks its second one.
// push reports its own argument failures through error() instead.
Throw type_error(std::string message) {
  return Throw{Throw::Kind::TypeError, std::move(message)};
}

// The argument as a string, or the engine's conversion error thrown as it is.
#define KES_STRING_ARG(var, args, index)                                \
  auto var##_arg = (args).string(index);                                \
  if (!var##_arg) return kes::fail_with(type_error(var##_arg.error())); \
  const std::string var = std::move(*var##_arg)

// Reads until read() returns 0, so the size from fstat is only a hint for the reservation and a
// file that grows, shrinks or reports size 0 is still read to its end.
Result<std::string> read_whole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kes::fail(os_error_text(errno));
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // errno is saved first because close() may overwrite it.
      const int err = errno;
      ::close(fd);
      return kes::fail(os_error_text(err));
    }
  }
  ::close(fd);
  return out;
}

// mkdir -p with owner-only folders.
Result<void> make_folders(const fs::path& folder) {
  // Builds the path up one piece at a time: "/a/b" tries "/", then "/a", then "/a/b". Folders
  // already present are passed over, so repeated calls are harmless.
  fs::path so_far;
  for (const fs::path& piece : folder) {
    so_far /= piece;
    if (::mkdir(so_far.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st {};
    // stat follows symbolic links, so a link to a folder counts as a folder. Anything else in the
    // way is reported as ENOTDIR, since a plain "already exists" would not tell what is wrong.
    if (err == EEXIST && ::stat(so_far.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return kes::fail(os_error_text(err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

// Creates or truncates the file; a symbolic link as the last component is refused.
Result<void, int> write_whole(const std::string& path, std::string_view bytes) {
  // The error type is the bare errno so that write_cache can tell ELOOP, which O_NOFOLLOW gives
  // for a link, from other failures. Mode 0600 applies only when the file is created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return kes::fail_with(errno);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      // A short write is legal, so the view shrinks by what was taken and the loop goes on with
      // the rest.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A write of 0 bytes sets no errno; treating it as EIO keeps the loop from spinning for
      // ever.
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return kes::fail_with(err);
    }
  }
  // Some file systems report a delayed write error only at close, so its result counts as part of
  // the write.
  if (::close(fd) != 0) return kes::fail_with(errno);
  return {};
}

// What cacheUrl puts after the session id: the request without the separators and single-dot
// pieces at its start and end.
std::string url_part(std::string text) {
  // "/./a/./" becomes "./a/./" and then "a/./" here; the second loop takes it to "a/." and then
  // "a". Pieces in the middle stay, as do names such as ".hidden", where no slash follows the dot.
  for (;;) {
    if (text.starts_with("/")) {
      text.erase(0, 1);
    } else if (text == "." || text.starts_with("./")) {
      text.erase(0, text == "." ? 1 : 2);
    } else {
      break;
    }
  }
  for (;;) {
    if (text.ends_with("/")) {
      text.pop_back();
    } else if (text.ends_with("/.")) {
      text.resize(text.size() - 2);
    } else {
      break;
    }
  }
  return text;
}

// Holds the state behind the script functions that need the session. Each method bound to the
// script takes session_->lock before it touches the context; the helpers confined_read and
// end_session_now do not lock and rely on their caller holding it. Failures come back as a Throw
// for the script to catch, except when a cache or disk bound is crossed, which ends the process.
class Host {
 public:
  Host(std::shared_ptr<SharedSession> session, ChildOutput& output)
      : session_(std::move(session)), output_(output) {}

  // The common course of the four readers: permission, then confinement.
  Result<std::string, Throw> confined_read(const std::string& request) {
    if (!session_->context.can_read) return kes::fail_with(error("插件未声明 read-file 权限"));
    auto target = confine_read(session_->context.allowed_dir, request);
    if (!target) return kes::fail_with(error(std::move(target).error()));
    return *target;
  }

  // Serves both readFile and readText. The lock is held through the read, and only as_text passes
  // the bytes through lossy_utf8; otherwise they go back unchanged.
  HostResult read_file(const HostArgs& args, bool as_text) {
    KES_STRING_ARG(path, args, 0);
    std::lock_guard hold(session_->lock);
    auto target = confined_read(path);
    if (!target) return kes::fail_with(std::move(target).error());
    auto bytes = read_whole(*target);
    if (!bytes) return kes::fail_with(error("读取文件失败: " + bytes.error()));
    if (as_text) return HostValue(lossy_utf8(*bytes));
    return HostValue(ByteArray{std::move(*bytes)});
  }

  HostResult zip_list(const HostArgs& args) {
    KES_STRING_ARG(path, args, 0);
    std::lock_guard hold(session_->lock);
    auto target = confined_read(path);
    if (!target) return kes::fail_with(std::move(target).error());
    // Names come in archive order with duplicates kept, and an archive without entries gives an
    // empty list.
    auto names = zip_names(*target);
    if (!names) return kes::fail_with(error(std::move(names).error()));
    return HostValue(NameList{std::move(*names)});
  }

  HostResult zip_read(const HostArgs& args) {
    KES_STRING_ARG(path, args, 0);
    KES_STRING_ARG(entry, args, 1);
    std::lock_guard hold(session_->lock);
    auto target = confined_read(path);
    if (!target) return kes::fail_with(std::move(target).error());
    // The name is compared exactly with the names zipList returns, and the first match wins.
    auto content = zip_entry(*target, entry);
    if (!content) return kes::fail_with(error(std::move(content).error()));
    return HostValue(ByteArray{std::move(*content)});
  }

  // The order matters: permission and confinement come before any folder is made, and both bounds
  // are checked before write_whole truncates the old file.
  HostResult write_cache(const HostArgs& args) {
    KES_STRING_ARG(path, args, 0);
    if (args.size() < 2) return kes::fail_with(type_error("missing argument 2"));
    std::lock_guard hold(session_->lock);
    const SessionContext& context = session_->context;
    if (!context.can_write) return kes::fail_with(error("插件未声明 write-cache 权限"));
    auto target = confine_write(context.cache_dir, path);
    if (!target) return kes::fail_with(error(std::move(target).error()));
    if (auto made = make_folders(fs::path(*target).parent_path()); !made) {
      return kes::fail_with(error("创建缓存目录失败: " + made.error()));
    }
    // An ArrayBuffer is written from where it lies; other data is converted first.
    const std::optional<std::string_view> in_place = args.buffer_view(1);
    // With a buffer in place, this is only an empty success that lets the error check below pass;
    // the data itself is taken from in_place.
    auto bytes = in_place ? Result<std::string, DataError>(std::string()) : args.bytes(1);
    if (!bytes) {
      const DataError& e = bytes.error();
      switch (e.fault) {
        case DataFault::StringConversion:
          return kes::fail_with(error("数据转换失败: " + e.text));
        case DataFault::ArrayElement:
          return kes::fail_with(error("数组数据转换失败: " + e.text));
        case DataFault::ArrayBufferUnreadable:
          return kes::fail_with(error("ArrayBuffer 不可读"));
        case DataFault::WrongKind:
          break;
      }
      return kes::fail_with(error("writeCache 数据须为字符串/ArrayBuffer/数字数组"));
    }
    // The folder's bounds: a write past them ends the session, whether or not the script would
    // catch the error, as running out of memory does.
    struct stat existing {};
    // Size of the regular file about to be overwritten. lstat does not follow links, so a link,
    // like a missing file, counts as 0.
    const std::uint64_t replaced =
        ::lstat(target->c_str(), &existing) == 0 && S_ISREG(existing.st_mode)
            ? static_cast<std::uint64_t>(existing.st_size)
            : 0;
    // The view points into the script's buffer or into bytes, so both must stay alive and
    // unchanged until write_whole returns.
    const std::string_view data = in_place ? *in_place : std::string_view(*bytes);
    const std::uint64_t size = data.size();
    SessionContext& held = session_->context;
    // The old file's bytes are taken off before the new ones are added: with 100 used, 30 replaced
    // and 50 written the total is 120. Reaching the limit exactly is allowed. The min keeps the
    // unsigned subtraction from wrapping when the replaced file is larger than the count.
    if (held.cache_used - std::min(replaced, held.cache_used) + size > held.cache_limit)
      end_session_now("缓存超过上限（" + size_text(held.cache_limit) + "），已终止解析");
    struct statvfs disk {};
    // Only growth needs disk space: replacing 10 MiB with 12 MiB asks for 2 MiB plus the reserve.
    // If statvfs fails, this check is skipped.
    if (size > replaced && ::statvfs(held.cache_dir.c_str(), &disk) == 0) {
      // 128 bits, because blocks times block size, and growth plus reserve, could overflow 64.
      const unsigned __int128 free_bytes =
          static_cast<unsigned __int128>(disk.f_bavail) * disk.f_frsize;
      if (free_bytes < static_cast<unsigned __int128>(size - replaced) + held.disk_reserve)
        end_session_now("磁盘剩余空间不足（须保留 " + size_text(held.disk_reserve) +
                        "），已终止解析");
    }
    if (auto written = write_whole(*target, data); !written) {
      if (written.error() == ELOOP) {
        return kes::fail_with(error("写入越界（超出缓存目录）: " + path_slash_form(path)));
      }
      return kes::fail_with(error("写入缓存失败: " + os_error_text(written.error())));
    }
    // The same sum as in the limit check, stored only after the whole write succeeded.
    held.cache_used = held.cache_used - std::min(replaced, held.cache_used) + size;
    return HostValue();
  }

  // Sends the session's error and ends the child at once, as running out of memory does.
  [[noreturn]] void end_session_now(const std::string& text) {
    output_.write_error_frame(session_->context.session_id, text);
    output_.write_line("[parser-host] " + text);
    // _Exit runs no destructors or exit handlers, so the lock the caller holds is never released;
    // the error frame and line must be written before it.
    std::_Exit(1);
  }

  HostResult cache_url(const HostArgs& args) {
    KES_STRING_ARG(path, args, 0);
    std::lock_guard hold(session_->lock);
    const SessionContext& context = session_->context;
    // Called only for its verdict: the URL is built from the request, not from the confined path.
    // Nothing is written, and the file need not exist as far as this method checks.
    auto target = confine_write(context.cache_dir, path);
    if (!target) return kes::fail_with(error(std::move(target).error()));
    return HostValue("plugin-cache://localhost/" + context.session_id + "/" +
                     url_part(path_slash_form(path)));
  }

  HostResult push(const HostArgs& args) {
    std::lock_guard hold(session_->lock);
    SessionContext& context = session_->context;
    // With seq at 4, a refused push makes it 5 and the next accepted one sends 6, so gaps in the
    // numbers are normal.
    ++context.seq;  // a refused call still uses up its number
    if (args.size() == 0) return kes::fail_with(error("push 缺少 html 参数"));
    auto html = args.string(0);
    if (!html) return kes::fail_with(error("push html 参数无效: " + html.error()));
    std::string mode = "append";
    // A missing, null or undefined mode means "append"; any other value is converted to a string
    // and must match one of the two names below.
    if (!args.is_nullish(1)) {
      auto given = args.string(1);
      if (!given) return kes::fail_with(error("push mode 参数无效: " + given.error()));
      mode = std::move(*given);
    }
    std::optional<std::string> events_text;
    if (!args.is_nullish(2)) {
      auto given = args.string(2);
      if (!given) return kes::fail_with(error("push events 参数无效: " + given.error()));
      events_text = std::move(*given);
    }
    if (mode != "append" && mode != "replace") {
      return kes::fail_with(error("push mode 无效（append/replace）: " + mode));
    }
    json::Object frame{{"done", json::Value(false)},
                       {"html", json::Value(std::move(*html))},
                       {"mode", json::Value(mode)},
                       {"seq", json::Value(context.seq)},
                       {"session_id", json::Value(context.session_id)},
                       {"type", json::Value("render")}};
    if (events_text) {
      // Events arrive as JSON text and are parsed, so the frame carries a real JSON value rather
      // than a quoted string. Blank text leaves the member out. The view needs events_text to stay
      // alive.
      const std::string_view trimmed = trim_white_space(*events_text);
      if (!trimmed.empty()) {
        auto events = json::parse(trimmed);
        if (!events) return kes::fail_with(error("events JSON 无效: " + events.error()));
        frame.set("events", std::move(*events));
      }
    }
    if (auto sent = output_.send_frame(json::Value(std::move(frame))); !sent) {
      return kes::fail_with(error("RenderResult 推送失败: " + sent.error()));
    }
    return HostValue();
  }

  // Repeats the number of the last push instead of taking a new one, and adds no HTML. It only
  // sends the frame; the script keeps running.
  HostResult done(const HostArgs&) {
    std::lock_guard hold(session_->lock);
    const SessionContext& context = session_->context;
    json::Object frame{{"done", json::Value(true)},
                       {"html", json::Value("")},
                       {"mode", json::Value("append")},
                       {"seq", json::Value(context.seq)},
                       {"session_id", json::Value(context.session_id)},
                       {"type", json::Value("render")}};
    if (auto sent = output_.send_frame(json::Value(std::move(frame))); !sent) {
      return kes::fail_with(error("done 推送失败: " + sent.error()));
    }
    return HostValue();
  }

  // Unlike end_session_now, this returns to the script after the error frame, so later calls still
  // work.
  HostResult report_error(const HostArgs& args) {
    KES_STRING_ARG(message, args, 0);
    std::lock_guard hold(session_->lock);
    output_.write_error_frame(session_->context.session_id, message);
    return HostValue();
  }

  static std::string path_slash_form(std::string text) {
    for (char& c : text)
      if (c == '\\') c = '/';
    return text;
  }

 private:
  std::shared_ptr<SharedSession> session_;
  // A reference, not shared ownership: the output must outlive the functions built on this object.
  ChildOutput& output_;
};

}  // namespace

// Uses the largest unit that divides evenly, so nothing is rounded: 1.5 GiB reads "1536 MiB" and
// 1025 stays in bytes. The >= tests keep 0 from reading "0 GiB".
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  if (bytes >= kGiB && bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " 字节";
}

std::vector<std::pair<std::string, HostFunction>> host_functions(
    std::shared_ptr<SharedSession> session, ChildOutput& output) {
  // One Host is shared by the closures below and lives as long as any of them does.
  auto host = std::make_shared<Host>(std::move(session), output);
  // Fits only methods that take just the arguments; read_file has an extra flag and so gets its
  // own lambdas.
  auto bind = [host](HostResult (Host::*method)(const HostArgs&)) -> HostFunction {
    return [host, method](const HostArgs& args) { return ((*host).*method)(args); };
  };
  std::vector<std::pair<std::string, HostFunction>> functions;
  functions.emplace_back("readFile",
                         [host](const HostArgs& a) { return host->read_file(a, false); });
  functions.emplace_back("readText",
                         [host](const HostArgs& a) { return host->read_file(a, true); });
  functions.emplace_back("writeCache", bind(&Host::write_cache));
  functions.emplace_back("cacheUrl", bind(&Host::cache_url));
  functions.emplace_back("zipList", bind(&Host::zip_list));
  functions.emplace_back("zipRead", bind(&Host::zip_read));
  functions.emplace_back("push", bind(&Host::push));
  functions.emplace_back("done", bind(&Host::done));
  functions.emplace_back("error", bind(&Host::report_error));
  // The log line needs nothing of the session.
  functions.emplace_back("log", [&output](const HostArgs& args) -> HostResult {
    KES_STRING_ARG(text, args, 0);
    output.write_line(text);
    return HostValue();
  });
  return functions;
}

}  // namespace kes::parser_host
