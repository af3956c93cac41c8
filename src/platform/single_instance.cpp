#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

namespace kes::platform {
namespace {

// A second start's message: the current folder, then each argument, each ended by a NUL byte.
constexpr std::size_t kMaxMessage = 1 << 20;

std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof(addr.sun_path)) return fail("socket path too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == getuid();
}

void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string encode(const SecondStart& start) {
  std::string out = start.cwd;
  out.push_back('\0');
  for (const auto& a : start.args) {
    out += a;
    out.push_back('\0');
  }
  return out;
}

std::optional<SecondStart> decode(std::string_view bytes) {
  SecondStart start;
  bool first = true;
  while (!bytes.empty()) {
    auto end = bytes.find('\0');
    if (end == std::string_view::npos) return std::nullopt;  // cut short
    std::string part(bytes.substr(0, end));
    if (first) {
      start.cwd = std::move(part);
      first = false;
    } else {
      start.args.push_back(std::move(part));
    }
    bytes.remove_prefix(end + 1);
  }
  if (first) return std::nullopt;
  return start;
}

class Secondary final : public InstanceGuard {
 public:
  Role role() const override { return Role::Secondary; }
};

class Primary final : public InstanceGuard {
 public:
  Primary(Fd listener, std::filesystem::path path, SecondStartHandler handler)
      : listener_(std::move(listener)), path_(std::move(path)), handler_(std::move(handler)) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      wake_read_ = Fd(fds[0]);
      wake_write_ = Fd(fds[1]);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~Primary() override {
    stopping_ = true;
    if (wake_write_) {
      char c = 0;
      [[maybe_unused]] auto n = ::write(wake_write_.get(), &c, 1);
    }
    if (thread_.joinable()) thread_.join();
    // Only remove the socket file if it is still ours (a later instance may have replaced it).
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode_)
      ::unlink(path_.c_str());
  }
  Role role() const override { return Role::Primary; }
  void set_inode(ino_t inode) { inode_ = inode; }

 private:
  void serve() {
    while (!stopping_) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      int n = ::poll(fds, wake_read_ ? 2 : 1, wake_read_ ? -1 : 200);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || stopping_) break;
      if (!(fds[0].revents & POLLIN)) continue;
      Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      // Another user's process may reach a socket under /tmp; only our own user is heard.
      if (!peer_is_us(conn.get())) continue;
      set_timeouts(conn.get(), 2);
      std::string bytes;
      char buf[4096];
      bool ok = true;
      while (true) {
        ssize_t r = ::recv(conn.get(), buf, sizeof buf, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
          ok = false;
          break;
        }
        if (r == 0) break;
        bytes.append(buf, static_cast<std::size_t>(r));
        if (bytes.size() > kMaxMessage) {
          ok = false;
          break;
        }
      }
      if (!ok) continue;
      auto start = decode(bytes);
      if (!start) continue;
      write_all(conn.get(), "K");
      conn.reset();
      if (handler_) handler_(std::move(*start));
    }
  }

  Fd listener_;
  Fd wake_read_, wake_write_;
  std::filesystem::path path_;
  SecondStartHandler handler_;
  std::atomic<bool> stopping_{false};
  ino_t inode_ = 0;
  std::thread thread_;
};

enum class Handover { Done, NobodyListens };

Result<Handover> hand_over(const sockaddr_un& addr, const SecondStart& start) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(errno_text("socket"));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == ECONNREFUSED || errno == ENOENT) return Handover::NobodyListens;
    return fail(errno_text("connect"));
  }
  if (!peer_is_us(fd.get()))
    return fail("the single-instance socket belongs to another user: " +
                std::string(addr.sun_path));
  set_timeouts(fd.get(), 5);
  if (!write_all(fd.get(), encode(start))) return fail(errno_text("send"));
  ::shutdown(fd.get(), SHUT_WR);
  char ack = 0;
  ssize_t r;
  do {
    r = ::recv(fd.get(), &ack, 1, 0);
  } while (r < 0 && errno == EINTR);
  if (r != 1 || ack != 'K') return fail("the running instance did not confirm the hand-over");
  return Handover::Done;
}

}  // namespace

std::filesystem::path default_instance_socket(std::string_view identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/') {
    std::error_code ec;
    if (std::filesystem::is_directory(runtime, ec))
      return std::filesystem::path(runtime) / (std::string(identifier) + ".sock");
  }
  return std::filesystem::path("/tmp") /
         (std::string(identifier) + "-" + std::to_string(getuid()) + ".sock");
}

Result<std::unique_ptr<InstanceGuard>> InstanceGuard::claim(
    const std::filesystem::path& socket_path, const SecondStart& start,
    SecondStartHandler on_second_start) {
  auto addr = socket_address(socket_path);
  if (!addr) return fail(std::move(addr).error());
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto handed = hand_over(*addr, start);
    if (!handed) return fail(std::move(handed).error());
    if (*handed == Handover::Done) return std::unique_ptr<InstanceGuard>(new Secondary());

    // Nobody listens: a socket file left by a crashed instance is ours to replace.
    struct stat st {};
    if (::lstat(socket_path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode) || st.st_uid != getuid())
        return fail("not our socket: " + socket_path.native());
      ::unlink(socket_path.c_str());
    }
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(errno_text("socket"));
    mode_t old_mask = ::umask(0077);
    int rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
    ::umask(old_mask);
    if (rc != 0) {
      if (errno == EADDRINUSE) continue;  // another start won the race: hand over to it
      return fail(errno_text("bind " + socket_path.native()));
    }
    if (::listen(fd.get(), 16) != 0) return fail(errno_text("listen"));
    ino_t inode = 0;
    if (::lstat(socket_path.c_str(), &st) == 0) inode = st.st_ino;
    auto guard = std::make_unique<Primary>(std::move(fd), socket_path, std::move(on_second_start));
    guard->set_inode(inode);
    return std::unique_ptr<InstanceGuard>(std::move(guard));
  }
  return fail("could not claim the single-instance socket " + socket_path.native());
}

}  // namespace kes::platform
