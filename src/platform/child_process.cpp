/*
 * Starts a child over three pipes and later signals or reaps it through a pidfd. The pipes,
 * descriptor actions, arguments and environment are prepared before anything runs, so an early
 * return up to then only lets the owners close what they hold. Once the child exists, its object
 * keeps this process's pipe ends and the pidfd. Killing and waiting share the reaped state: a
 * successful wait sets it, after which a kill is refused and a further wait answers at once.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "util/os_error.h"

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace kes::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Sets -1 after closing, so a second reset or the destructor closes nothing.
void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  // O_CLOEXEC is set as the pipe is made, so a program started by another thread at that moment
  // cannot inherit an end and hold back end-of-file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::map<std::string, std::string> replaced;
  for (const auto& [name, value] : extra) replaced[name] = value;
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    // The name is the text before the first '='; an entry without one is compared whole. Dropping
    // the inherited entry keeps the child from finding the old value ahead of the one appended
    // below.
    if (replaced.count(entry.substr(0, entry.find('=')))) continue;
    out.push_back(std::move(entry));
  }
  for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
  return out;
}

class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return ok_ ? &actions_ : nullptr; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

}  // namespace

Result<ChildProcess> ChildProcess::spawn(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& extra_env) {
  static std::once_flag sigpipe_once;
  std::call_once(sigpipe_once, [] { ::signal(SIGPIPE, SIG_IGN); });

  auto in = make_pipe();
  if (!in) return fail(in.error());
  auto out = make_pipe();
  if (!out) return fail(out.error());
  auto err = make_pipe();
  if (!err) return fail(err.error());

  SpawnActions actions;
  if (!actions.get()) return fail(os_error_text(ENOMEM));
  // dup2 clears close-on-exec on the copies; every other descriptor of ours stays behind.
  int rc = ::posix_spawn_file_actions_adddup2(actions.get(), in->read.get(), 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), out->write.get(), 1);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), err->write.get(), 2);
  // Actions run in the order added: closing from 3 up any earlier could close a pipe end before it
  // is copied.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  if (rc != 0) return fail(os_error_text(rc));

  std::string program_text = program.string();
  std::vector<std::string> argv_text = {program_text};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into argv_text, which is complete by now: adding to it later could move the
  // strings.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(extra_env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program_text.c_str(), actions.get(), nullptr, argv.data(), envp.data());
  if (rc != 0) return fail(os_error_text(rc));

  ChildProcess child;
  child.pid_ = pid;
  // The child cannot be reaped by anyone but us before we wait, so its pid still names it here.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // Saved first, since kill and waitpid may overwrite errno.
    const int e = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return fail(os_error_text(e));
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  child.pidfd_ = UniqueFd(pidfd);
  // The child's ends stay in the local pipes and close on return. If this process kept out->write
  // open, reading the child's output would never reach end-of-file.
  child.in_ = std::move(in->write);
  child.out_ = std::move(out->read);
  child.err_ = std::move(err->read);
  return child;
}

Result<void> ChildProcess::kill() {
  if (reaped_ || !pidfd_.valid()) return fail(os_error_text(ESRCH));
  if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0) != 0)
    return fail(os_error_text(errno));
  return {};
}

bool ChildProcess::wait(std::optional<std::chrono::milliseconds> limit) {
  if (reaped_) return true;
  if (!pidfd_.valid()) return false;
  if (limit) {
    // A pidfd becomes readable when its process ends; a limit of 0 only looks.
    pollfd p{pidfd_.get(), POLLIN, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, static_cast<int>(limit->count()));
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) return false;
  }
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED);
  } while (rc < 0 && errno == EINTR);
  // ECHILD means there is no such child left to wait for, so it counts as reaped too.
  reaped_ = rc == 0 || errno == ECHILD;
  return reaped_;
}

Result<std::filesystem::path> own_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  return path;
}

}  // namespace kes::platform
