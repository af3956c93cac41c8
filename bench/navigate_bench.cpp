// Main-thread time of tab_navigate's body (tab::navigate_tab), 200 calls per target: a local
// HTTP server, and a local port that accepts TCP but never answers a TLS handshake. The
// connection check runs on the blocking pool, so neither may hold the main thread.
// Prints p50 and p99 in milliseconds per target.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "platform/headless/headless_shell.h"
#include "runtime/runtime.h"
#include "tab/navigate.h"
#include "tab/tabs.h"

namespace {

// Returns a listening loopback socket that the caller must close, and sets `port` in host byte
// order. `addr` leaves the port at 0, so the kernel picks a free one at bind and getsockname reads
// it back.
int listen_local(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  // A backlog above the 200 calls per target leaves room for connections that wait unaccepted, as
  // those to the TLS port do.
  listen(fd, 512);
  return fd;
}

// `v` must not be empty, since size() - 1 would wrap. The index is rounded down: with 200 samples,
// p = 0.99 gives 197.01 and so v[197], and p = 0.5 gives 99.5 and so v[99].
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main() {
  using namespace kes;
  platform::HeadlessShell shell;
  platform::install_shell(&shell);
  app::AppState state;
  app::install_app_state(&state);

  int http_port = 0, tls_port = 0;
  int http_fd = listen_local(http_port);
  int tls_fd = listen_local(tls_port);  // accepted by the kernel, never answered
  std::atomic<bool> stopping{false};
  std::thread http([&] {
    while (!stopping) {
      int c = accept(http_fd, nullptr, nullptr);
      // A failed accept goes back to the test of `stopping`, which is how the loop ends once the
      // socket is shut down.
      if (c < 0) continue;
      const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      (void)!write(c, reply, sizeof reply - 1);
      close(c);
    }
  });

  platform::WindowSpec spec;
  spec.label = "win-1";
  (void)shell.create_window(spec);
  (void)app::add_window_entry(state, "win-1");
  auto tab = app::create_tab(state, "win-1", "about:config", true);
  if (!tab) return 1;

  struct Target {
    const char* name;
    std::string base;
  };
  const std::vector<Target> targets = {
      {"http", "http://127.0.0.1:" + std::to_string(http_port) + "/p"},
      {"tls-silent", "https://127.0.0.1:" + std::to_string(tls_port) + "/p"}};
  for (const auto& target : targets) {
    std::vector<double> ms;
    for (int i = 0; i < 200; ++i) {
      std::string url = target.base + std::to_string(i);
      auto start = std::chrono::steady_clock::now();
      auto r = tab::navigate_tab(state, "win-1", tab->id, url, "https", tab::RecordVisit::Yes);
      auto end = std::chrono::steady_clock::now();
      if (!r) return 1;
      ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
      // Work the call left queued on the shell runs here, after `end` is read, so it is not part
      // of the sample.
      shell.run_pending();
    }
    std::printf("%s: p50 %.3f ms, p99 %.3f ms (200 calls)\n", target.name, percentile(ms, 0.5),
                percentile(ms, 0.99));
  }
  // The flag is set before the shutdown that wakes the blocked accept; in the other order the
  // thread could find it still false and keep retrying on a dead socket.
  stopping = true;
  shutdown(http_fd, SHUT_RDWR);
  close(http_fd);
  http.join();
  close(tls_fd);
  // The runtime stops while `state` and `shell` still exist and are installed; both are locals of
  // main.
  runtime::stop();
  app::install_app_state(nullptr);
  platform::install_shell(nullptr);
  return 0;
}
