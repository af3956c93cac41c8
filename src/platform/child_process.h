// A child process whose three standard streams are pipes to this process. Linux: posix_spawn with
// only fds 0, 1 and 2 handed down, and a pidfd, so that killing and waiting never reach another
// process that was given the same pid later.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace kes::platform {

// An owned file descriptor, closed with its owner.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

class ChildProcess {
 public:
  // Starts `program` with `args` (after the program name) and this process's environment plus
  // `extra_env` (replacing variables of the same name). Also ignores SIGPIPE in this process
  // once, so a write to a child that has gone fails instead of ending the browser.
  static Result<ChildProcess> spawn(
      const std::filesystem::path& program, const std::vector<std::string>& args,
      const std::vector<std::pair<std::string, std::string>>& extra_env);

  // No child: kill fails and wait answers false.
  ChildProcess() = default;
  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&&) noexcept = default;
  // Neither kills nor waits: an ended owner that never waited leaves that to the caller.
  ~ChildProcess() = default;

  // The host's ends of the child's standard input, output and error.
  UniqueFd& stdin_fd() { return in_; }
  UniqueFd& stdout_fd() { return out_; }
  UniqueFd& stderr_fd() { return err_; }

  int pid() const { return pid_; }
  // SIGKILL through the pidfd; fails once the child has been waited for.
  Result<void> kill();
  // Waits until the child has ended and reaps it; with a limit, false when it is still running
  // when the limit passes. True at once after an earlier successful wait.
  bool wait(std::optional<std::chrono::milliseconds> limit = std::nullopt);

 private:
  int pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd in_, out_, err_;
  bool reaped_ = false;
};

// The full path of the running program's executable.
Result<std::filesystem::path> own_executable();

}  // namespace kes::platform
