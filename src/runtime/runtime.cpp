#include "runtime/runtime.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "runtime/asio.h"

namespace kes::runtime {
namespace {

namespace asio = boost::asio;

thread_local bool t_on_runtime = false;

// Tasks queued or running on the workers and the blocking pool (timers not counted).
std::atomic<std::size_t> g_tasks_in_flight{0};

// Counts a task from its queuing to its end, so that idle() sees work a task queues in turn.
struct InFlight {
  InFlight() { g_tasks_in_flight.fetch_add(1); }
  InFlight(const InFlight&) { g_tasks_in_flight.fetch_add(1); }
  InFlight(InFlight&&) noexcept { g_tasks_in_flight.fetch_add(1); }
  ~InFlight() { g_tasks_in_flight.fetch_sub(1); }
};

struct State {
  std::mutex mutex;  // guards start/stop and the fields below
  std::unique_ptr<asio::io_context> io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
  std::unique_ptr<asio::thread_pool> blocking;
  bool running = false;

  // A process that ends without stop() must not leave joinable threads behind.
  ~State() {
    if (!running) return;
    work.reset();
    io->stop();
    for (auto& t : workers) t.join();
    blocking->stop();
    blocking->join();
  }
};

State& state() {
  static State s;
  return s;
}

// The workers mostly wait on sockets and timers: half the cores keep up with them, and fewer
// threads to wake keep the latency of a hop between strands low on a loaded machine (with a
// worker per core, a chat line through a busy 8-core hub took twice as long at the 99th
// percentile). Blocking jobs sleep on the disk and get a thread per core.
unsigned default_workers() {
  return std::max(2u, std::thread::hardware_concurrency() / 2);
}
unsigned default_blocking_threads() {
  return std::max(2u, std::thread::hardware_concurrency());
}

// A task's failure stays inside the task: the worker loop must survive it.
void run_guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[runtime] task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[runtime] task failed\n");
  }
}

void start_locked(State& s, unsigned workers, unsigned blocking_threads) {
  if (s.running) return;
  unsigned n = workers ? workers : default_workers();
  s.io = std::make_unique<asio::io_context>(static_cast<int>(n));
  s.work.emplace(asio::make_work_guard(*s.io));
  s.blocking = std::make_unique<asio::thread_pool>(blocking_threads ? blocking_threads
                                                                    : default_blocking_threads());
  for (unsigned i = 0; i < n; ++i) {
    s.workers.emplace_back([io = s.io.get()] {
      t_on_runtime = true;
      io->run();
    });
  }
  s.running = true;
}

}  // namespace

void start(unsigned workers, unsigned blocking_threads) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  start_locked(s, workers, blocking_threads);
}

void stop() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.running) return;
  s.work.reset();
  s.io->stop();
  for (auto& t : s.workers) t.join();
  s.workers.clear();
  s.blocking->stop();
  s.blocking->join();
  s.blocking.reset();
  s.io.reset();
  s.running = false;
}

bool running() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.running;
}

asio::io_context& io_context() {
  State& s = state();
  // A runtime thread needs no lock: the context outlives every runtime thread (stop() joins them
  // before it drops the context), and stop() holds the lock while it joins, so a task that queues
  // work or re-arms a timer while stop() runs would otherwise wait for it forever.
  if (t_on_runtime) return *s.io;
  std::lock_guard lock(s.mutex);
  start_locked(s, 0, 0);
  return *s.io;
}

void spawn(std::function<void()> fn) {
  asio::post(io_context(), [fn = std::move(fn), counted = InFlight()] { run_guarded(fn); });
}

bool idle() {
  return g_tasks_in_flight.load() == 0;
}

void spawn_blocking(std::function<void()> fn) {
  asio::thread_pool* pool;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    start_locked(s, 0, 0);
    pool = s.blocking.get();
  }
  asio::post(*pool, [fn = std::move(fn), counted = InFlight()] {
    t_on_runtime = true;
    run_guarded(fn);
  });
}

namespace {

// The timer lives on a strand so that its completion and a cancel() from another thread never
// touch it at the same time; the flag also stops a completion already queued.
class AsioTimer final : public Timer, public std::enable_shared_from_this<AsioTimer> {
 public:
  explicit AsioTimer(asio::io_context& io) : timer_(asio::make_strand(io)) {}
  void arm(std::chrono::steady_clock::duration delay, std::function<void()> fn) {
    timer_.expires_after(delay);
    timer_.async_wait([self = shared_from_this(), fn = std::move(fn)](const auto& ec) {
      if (!ec && !self->cancelled_.load()) run_guarded(fn);
    });
  }
  void cancel() override {
    cancelled_.store(true);
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
  }

 private:
  asio::basic_waitable_timer<std::chrono::steady_clock,
                             asio::wait_traits<std::chrono::steady_clock>,
                             asio::strand<asio::io_context::executor_type>>
      timer_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace

std::shared_ptr<Timer> run_after(std::chrono::steady_clock::duration delay,
                                 std::function<void()> fn) {
  auto timer = std::make_shared<AsioTimer>(io_context());
  timer->arm(delay, std::move(fn));
  return timer;
}

bool on_runtime_thread() {
  return t_on_runtime;
}

}  // namespace kes::runtime
