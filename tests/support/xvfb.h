// An X server of a test's own, on a display no other test holds, ending with the test even when
// the test process dies.
//
// The display number is the fixture's own choice, not Xvfb's (-displayfd without a number): a
// server picking its own number takes no lock, so it can take a number whose last server is
// still shutting down, and that server's exit then removes the new server's socket file. Clients
// that reach the server through its abstract socket go on working while a web process in the
// engine's sandbox, which sees only the socket file, "cannot open display". Here a number is
// held by a lock that the server itself keeps open, so it is free again only once that server
// has gone, socket file and all.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

extern char** environ;

namespace kes::test {

struct XServer {
  pid_t pid = -1;
  std::string display;  // ":N"
};

namespace xvfb_detail {

// Display numbers of the fixture: far above the few that a server picking the lowest free one
// takes, and above where xvfb-run -a looks (99 up).
constexpr int kFirstDisplay = 1000;
constexpr int kDisplays = 400;

inline std::vector<std::string> environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

// Starts Xvfb on display `number` once its lock is held; the server, or nothing when the number
// is taken (by another test's server or one outside the fixture).
inline std::optional<XServer> start_on(int number, const std::string& screen) {
  const std::string lock_path = "/tmp/kes-xvfb-" + std::to_string(number) + ".lock";
  const int lock = open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) return std::nullopt;
  if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
    close(lock);
    return std::nullopt;
  }
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    close(lock);
    return std::nullopt;
  }
  ChildOptions options;
  // SIGTERM, not SIGKILL: the server then removes its socket and lock files itself.
  options.death_signal = SIGTERM;
  options.keep_fds = {ready[1], lock};
  XServer server;
  server.pid =
      start_child({"Xvfb", ":" + std::to_string(number), "-displayfd", std::to_string(ready[1]),
                   "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
                  environment(), options);
  // The server holds the lock from here on, and lets it go only when it ends.
  close(lock);
  close(ready[1]);
  std::string written;
  if (server.pid > 0) {
    // The server writes its number once it accepts clients; it ends at once when the number is
    // taken. The bound is for a server that hangs.
    pollfd p{ready[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 60000) == 1 && read(ready[0], &c, 1) == 1 && c != '\n') written.push_back(c);
  }
  close(ready[0]);
  if (server.pid > 0 && written == std::to_string(number)) {
    server.display = ":" + written;
    return server;
  }
  if (server.pid > 0) {
    kill(server.pid, SIGKILL);
    waitpid(server.pid, nullptr, 0);
  }
  return std::nullopt;
}

}  // namespace xvfb_detail

// Starts Xvfb with one screen of `screen` ("WxHxD"), its messages dropped, on a free display;
// nothing when it could not be started. Call it on the test's main thread: the server is told to
// end when the thread that started it ends.
inline std::optional<XServer> start_xvfb(const std::string& screen) {
  using namespace xvfb_detail;
  // Tests starting side by side begin their search at different numbers.
  const int start = static_cast<int>(getpid() % kDisplays);
  for (int i = 0; i < kDisplays; ++i) {
    const int number = kFirstDisplay + (start + i) % kDisplays;
    if (auto server = start_on(number, screen)) return server;
  }
  return std::nullopt;
}

}  // namespace kes::test
