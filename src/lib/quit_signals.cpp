/*
 * Carries a signal from its handler to a normal thread through a pipe, with a second pipe that
 * tells the thread to stop. install() publishes the write end and starts the watcher before it
 * sets the handlers, so the first signal caught already has somewhere to go. The destructor takes
 * the handlers off before it stops the thread and closes the pipes.
 */
#include "lib/quit_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>

#include "util/os_error.h"

namespace kes::lib {
namespace {

constexpr std::array<int, 3> kQuitSignals = {SIGTERM, SIGINT, SIGHUP};

// The write end the handler uses; -1 while no watcher is installed.
std::atomic<int> signal_pipe{-1};

void on_quit_signal(int signo) {
  // write() may change errno, and the interrupted code may be about to read it.
  const int saved = errno;
  const int fd = signal_pipe.load();
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signo);
    (void)!::write(fd, &byte, 1);  // a full pipe already holds a request
  }
  errno = saved;
}

}  // namespace

struct QuitSignals::Impl {
  int read_fd = -1;
  int write_fd = -1;
  int stop_read = -1;
  int stop_write = -1;
  std::array<struct sigaction, kQuitSignals.size()> previous{};
  std::thread watcher;
};

Result<std::unique_ptr<QuitSignals>> QuitSignals::install(std::function<void(int)> on_signal) {
  std::unique_ptr<QuitSignals> out(new QuitSignals());
  out->impl_ = std::make_unique<Impl>();
  Impl& impl = *out->impl_;
  int fds[2], stops[2];
  // Non-blocking at both ends: the handler must not wait on a full pipe, and the watcher's read
  // loop has to end once the pipe is empty.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(os_error_text(errno));
  impl.read_fd = fds[0];
  impl.write_fd = fds[1];
  if (::pipe2(stops, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  impl.stop_read = stops[0];
  impl.stop_write = stops[1];
  signal_pipe.store(impl.write_fd);
  // impl lives on the heap and is freed only after the destructor has joined the thread, so the
  // captured reference stays valid.
  impl.watcher = std::thread([&impl, on_signal = std::move(on_signal)] {
    bool taken = false;
    for (;;) {
      pollfd waits[2] = {{impl.read_fd, POLLIN, 0}, {impl.stop_read, POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0) {
        // SA_RESTART does not cover poll(), so a signal landing on this thread ends the wait
        // early.
        if (errno == EINTR) continue;
        return;
      }
      if (waits[1].revents != 0) return;
      unsigned char byte = 0;
      while (::read(impl.read_fd, &byte, 1) == 1) {
        if (!std::exchange(taken, true)) on_signal(byte);
      }
    }
  });
  for (std::size_t i = 0; i < kQuitSignals.size(); ++i) {
    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(kQuitSignals[i], &action, &impl.previous[i]);
  }
  return out;
}

QuitSignals::~QuitSignals() {
  if (!impl_) return;
  Impl& impl = *impl_;
  for (std::size_t i = 0; i < kQuitSignals.size(); ++i)
    ::sigaction(kQuitSignals[i], &impl.previous[i], nullptr);
  signal_pipe.store(-1);
  if (impl.watcher.joinable()) {
    const char stop = 0;
    (void)!::write(impl.stop_write, &stop, 1);
    impl.watcher.join();
  }
  for (int fd : {impl.read_fd, impl.write_fd, impl.stop_read, impl.stop_write})
    if (fd >= 0) ::close(fd);
}

}  // namespace kes::lib
