// Starting a test's helper processes so that they end with the test: a test process that dies
// (a crash, a trap, a timeout's kill) runs no tear-down, and a helper left behind would hold
// ctest's output pipe or a display another test needs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kes::test {

struct ChildOptions {
  std::string input = "/dev/null";   // opened as standard input
  std::string output = "/dev/null";  // standard output and error, appended to
  bool own_group = false;            // a process group of its own, for ending it whole
  // Signal the child gets when this thread ends. The kernel ties the child to the thread that
  // forked it, so it is only asked for on the main thread, which lives as long as the test.
  int death_signal = SIGKILL;
  std::vector<int> keep_fds;  // descriptors the child keeps past exec (opened close-on-exec here)
};

inline bool on_main_thread() {
  return syscall(SYS_gettid) == getpid();
}

// Forks and execs argv[0] (searched on PATH) with `env`; the child's pid, or -1. Everything the
// child runs between fork and exec is prepared before the fork: a multi-threaded parent's child
// may only make plain system calls.
inline pid_t start_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const ChildOptions& options = {}) {
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  const int in = open(options.input.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = open(options.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) {
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    return -1;
  }
  const pid_t parent = getpid();
  const int death_signal = on_main_thread() ? options.death_signal : 0;
  const pid_t pid = fork();
  if (pid == 0) {
    if (death_signal != 0) {
      prctl(PR_SET_PDEATHSIG, death_signal);
      // The parent may have died before the signal was asked for.
      if (getppid() != parent) _exit(127);
    }
    if (options.own_group) setpgid(0, 0);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    for (int fd : options.keep_fds) fcntl(fd, F_SETFD, 0);
    execvpe(a[0], a.data(), e.data());
    _exit(127);
  }
  // Set from both sides, as a shell does, so the group stands before either goes on.
  if (pid > 0 && options.own_group) setpgid(pid, pid);
  close(in);
  close(out);
  return pid;
}

}  // namespace kes::test
