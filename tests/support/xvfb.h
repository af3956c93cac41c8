// An X server of a test's own: Xvfb on a display it picks itself (-displayfd), so tests running
// side by side never share one.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace kes::test {

struct XServer {
  pid_t pid = -1;
  std::string display;  // ":N"
};

// Starts Xvfb with one screen of `screen` ("WxHxD"), its messages dropped; nothing when it could
// not be started. `display` stays empty when the server named none (it is still to be ended).
inline std::optional<XServer> start_xvfb(const std::string& screen) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  std::vector<std::string> argv = {"Xvfb",      "-displayfd", std::to_string(fds[1]),
                                   "-screen",   "0",          screen,
                                   "-nolisten", "tcp",        "-noreset"};
  std::vector<char*> args;
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  XServer server;
  const int spawned = posix_spawnp(&server.pid, "Xvfb", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string number;
  char c;
  while (spawned == 0 && read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  close(fds[0]);
  if (spawned != 0) return std::nullopt;
  if (!number.empty()) server.display = ":" + number;
  return server;
}

}  // namespace kes::test
