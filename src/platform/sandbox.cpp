/*
 * Finds out whether bwrap can start a sandbox by running it once on a trivial command, then words
 * the result. `probe_bwrap` blocks until the child has ended and sorts the outcome into missing,
 * refused or working, with the child's error output as detail. `sandbox_decision` turns that into
 * `kSandboxOn` or a readable reason.
 */
#include "platform/sandbox.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

extern char** environ;

namespace kes::platform {
namespace {

// The engine starts this path, not whatever PATH finds.
constexpr const char* kBwrap = "/usr/bin/bwrap";

}  // namespace

std::string sandbox_decision(const SandboxProbe& probe) {
  switch (probe.outcome) {
    case SandboxProbeOutcome::Works:
      return std::string(kSandboxOn);
    case SandboxProbeOutcome::Missing:
      return std::string(kBwrap) + " is not installed";
    case SandboxProbeOutcome::Refused:
      return "bwrap cannot start a sandbox here" +
             (probe.detail.empty() ? std::string() : ": " + probe.detail);
  }
  return std::string(kSandboxOn);
}

SandboxProbe probe_bwrap() {
  if (access(kBwrap, X_OK) != 0) return {SandboxProbeOutcome::Missing, {}};
  int err[2];
  // Close-on-exec keeps both pipe ends out of the new program; the copy made onto descriptor 2
  // below stays open.
  if (pipe2(err, O_CLOEXEC) != 0) return {SandboxProbeOutcome::Refused, std::strerror(errno)};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  char arg0[] = "bwrap", arg1[] = "--ro-bind", arg2[] = "/", arg3[] = "/", arg4[] = "true";
  char* argv[] = {arg0, arg1, arg2, arg3, arg4, nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, kBwrap, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end before reading, or `read` would never report end of file.
  close(err[1]);
  std::string said;
  if (spawned == 0) {
    char buf[256];
    ssize_t n;
    // Size is tested after each read, so a chunk arriving once 1024 bytes are held is discarded;
    // `said` stays below 1280 bytes.
    while ((n = read(err[0], buf, sizeof buf)) > 0 && said.size() < 1024)
      said.append(buf, static_cast<std::size_t>(n));
  }
  close(err[0]);
  // `posix_spawn` returns its error number, so `errno` is not used here.
  if (spawned != 0) return {SandboxProbeOutcome::Refused, std::strerror(spawned)};
  int status = 0;
  // A signal can interrupt the wait; retrying reaps the child and fills `status`.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {SandboxProbeOutcome::Works, {}};
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
  // A silent failure still gets a reason, such as "exit status 1".
  if (said.empty())
    said = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                             : "killed by signal " + std::to_string(WTERMSIG(status));
  return {SandboxProbeOutcome::Refused, said};
}

}  // namespace kes::platform
