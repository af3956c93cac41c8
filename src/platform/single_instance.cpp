#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "util/unique_fd.h"

namespace kes::platform {
namespace {

// A second start's message: the current folder, then each argument, each ended by a NUL byte.
constexpr std::size_t kMaxMessage = 1 << 20;

std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

using Fd = kes::UniqueFd;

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

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll(), at least 0.
int millis_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, millis_until(deadline));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// Sends all of `bytes` on a non-blocking socket before the deadline.
bool send_all_until(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd, POLLOUT, deadline))
      continue;
    return false;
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
    // accept_new takes every waiting connection and must not block once the queue is empty.
    ::fcntl(listener_.get(), F_SETFL, ::fcntl(listener_.get(), F_GETFL) | O_NONBLOCK);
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
  struct Connection {
    Fd fd;
    std::string bytes;
    Clock::time_point deadline;
    bool done = false;
  };

  // Connections are served side by side, each with an overall deadline, so a client that stays
  // silent or trickles its bytes holds up no other start.
  void serve() {
    std::vector<Connection> open;
    std::vector<pollfd> fds;
    while (!stopping_) {
      fds.clear();
      const bool accepting = open.size() < kMaxConnections;
      fds.push_back({listener_.get(), static_cast<short>(accepting ? POLLIN : 0), 0});
      fds.push_back({wake_read_.get(), POLLIN, 0});
      for (const auto& c : open) fds.push_back({c.fd.get(), POLLIN, 0});
      int timeout = wake_read_ ? -1 : 200;
      for (const auto& c : open) {
        const int left = millis_until(c.deadline);
        timeout = timeout < 0 ? left : std::min(timeout, left);
      }
      const int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || stopping_) break;
      if (fds[1].revents & POLLIN) break;
      for (std::size_t i = 0; i < open.size(); ++i) {
        if (fds[i + 2].revents) read_from(open[i]);
      }
      if (fds[0].revents & POLLIN) accept_new(open);
      const auto now = Clock::now();
      std::erase_if(open, [&](const Connection& c) { return c.done || c.deadline <= now; });
    }
  }

  void accept_new(std::vector<Connection>& open) {
    while (open.size() < kMaxConnections) {
      Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!conn) return;
      // Only our own user is heard.
      if (!peer_is_us(conn.get())) continue;
      open.push_back({std::move(conn), {}, Clock::now() + kConnectionDeadline});
    }
  }

  void read_from(Connection& c) {
    char buf[4096];
    for (;;) {
      const ssize_t r = ::recv(c.fd.get(), buf, sizeof buf, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) c.done = true;
        return;
      }
      if (r == 0) break;
      c.bytes.append(buf, static_cast<std::size_t>(r));
      if (c.bytes.size() > kMaxMessage) {
        c.done = true;
        return;
      }
    }
    c.done = true;
    auto start = decode(c.bytes);
    if (!start) return;
    // Confirmed only once the message is whole; the start then ends and we open its addresses.
    if (!send_all_until(c.fd.get(), "K", c.deadline)) return;
    c.fd.reset();
    if (handler_) handler_(std::move(*start));
  }

  Fd listener_;
  Fd wake_read_, wake_write_;
  std::filesystem::path path_;
  SecondStartHandler handler_;
  std::atomic<bool> stopping_{false};
  ino_t inode_ = 0;
  std::thread thread_;
};

enum class Handover { Done, NobodyListens, NotConfirmed };

// One attempt, bounded by `deadline` from connect to confirmation.
Result<Handover> hand_over(const sockaddr_un& addr, const SecondStart& start,
                           Clock::time_point deadline) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(errno_text("socket"));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == ECONNREFUSED || errno == ENOENT) return Handover::NobodyListens;
    // A full listen queue: the instance is there but busy.
    if (errno == EAGAIN) return Handover::NotConfirmed;
    return fail(errno_text("connect"));
  }
  if (!peer_is_us(fd.get()))
    return fail("the single-instance socket belongs to another user: " +
                std::string(addr.sun_path));
  if (!send_all_until(fd.get(), encode(start), deadline)) return Handover::NotConfirmed;
  ::shutdown(fd.get(), SHUT_WR);
  for (;;) {
    char ack = 0;
    const ssize_t r = ::recv(fd.get(), &ack, 1, 0);
    if (r == 1) return ack == 'K' ? Handover::Done : Handover::NotConfirmed;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        wait_ready(fd.get(), POLLIN, deadline))
      continue;
    return Handover::NotConfirmed;
  }
}

Unexpected<ClaimError> unusable(std::string text) {
  return fail_with(ClaimError{ClaimError::Kind::Unusable, std::move(text)});
}

// The fallback folder for the socket: ours alone, or refused.
Result<void> ensure_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(errno_text("mkdir " + folder.native()));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail(errno_text("lstat " + folder.native()));
  if (!S_ISDIR(st.st_mode)) return fail("not a folder: " + folder.native());
  if (st.st_uid != getuid()) return fail("the folder belongs to another user: " + folder.native());
  if ((st.st_mode & 077) != 0) return fail("others may enter the folder: " + folder.native());
  return {};
}

}  // namespace

Result<std::filesystem::path> default_instance_socket(std::string_view identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/') {
    std::error_code ec;
    if (std::filesystem::is_directory(runtime, ec))
      return std::filesystem::path(runtime) / (std::string(identifier) + ".sock");
  }
  // /tmp is shared with every user: the socket lives in a folder that only we can enter, so
  // nobody else can plant a socket or a file at its path.
  const std::filesystem::path folder =
      std::filesystem::path("/tmp") / (std::string(identifier) + "-" + std::to_string(getuid()));
  KES_TRY(ensure_private_folder(folder));
  return folder / (std::string(identifier) + ".sock");
}

Result<std::unique_ptr<InstanceGuard>, ClaimError> InstanceGuard::claim(
    const std::filesystem::path& socket_path, const SecondStart& start,
    SecondStartHandler on_second_start, HandoverTimings timings) {
  auto addr = socket_address(socket_path);
  if (!addr) return unusable(std::move(addr).error());
  int unconfirmed = 0;
  // Each round either hands over, finds the instance busy and tries again after a pause, or tries
  // to become the primary; losing the race for the socket to another start costs a round too.
  for (int round = 0; round < std::max(timings.attempts, 1) + 3; ++round) {
    auto handed = hand_over(*addr, start, Clock::now() + timings.per_attempt);
    if (!handed) return unusable(std::move(handed).error());
    if (*handed == Handover::Done) return std::unique_ptr<InstanceGuard>(new Secondary());
    if (*handed == Handover::NotConfirmed) {
      if (++unconfirmed >= timings.attempts) break;
      std::this_thread::sleep_for(timings.pause);
      continue;
    }

    // Nobody listens: a socket file left by a crashed instance is ours to replace.
    struct stat st {};
    if (::lstat(socket_path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode) || st.st_uid != getuid())
        return unusable("not our socket: " + socket_path.native());
      ::unlink(socket_path.c_str());
    }
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return unusable(errno_text("socket"));
    mode_t old_mask = ::umask(0077);
    int rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
    ::umask(old_mask);
    if (rc != 0) {
      if (errno == EADDRINUSE) continue;  // another start won the race: hand over to it
      return unusable(errno_text("bind " + socket_path.native()));
    }
    if (::listen(fd.get(), 16) != 0) return unusable(errno_text("listen"));
    ino_t inode = 0;
    if (::lstat(socket_path.c_str(), &st) == 0) inode = st.st_ino;
    auto guard = std::make_unique<Primary>(std::move(fd), socket_path, std::move(on_second_start));
    guard->set_inode(inode);
    return std::unique_ptr<InstanceGuard>(std::move(guard));
  }
  if (unconfirmed > 0) {
    return fail_with(ClaimError{ClaimError::Kind::NotConfirmed,
                                "the running instance did not confirm the hand-over"});
  }
  return unusable("could not claim the single-instance socket " + socket_path.native());
}

}  // namespace kes::platform
