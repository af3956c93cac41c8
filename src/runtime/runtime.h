// The asynchronous runtime: worker threads for tasks (asynchronous commands, network work) and a
// separate pool for blocking work (archives, imports, file dialogs), so that a long blocking job
// never starves the tasks. Started once at process start, stopped in order at quit.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace kes::runtime {

// Starts the workers (0: half as many as cores, at least 2) and the blocking pool (0: as many as
// cores, at least 2). Starting a running runtime changes nothing.
void start(unsigned workers = 0, unsigned blocking_threads = 0);

// Stops the workers first (tasks not yet started are dropped), then the blocking pool; joins all
// threads. Must not be called from a runtime thread.
void stop();

bool running();

// Runs fn as one task on a worker thread; starts the runtime on first use. A task that throws is
// ended there; the exception never reaches the worker loop.
void spawn(std::function<void()> fn);

// Runs fn on the blocking pool; starts the runtime on first use.
void spawn_blocking(std::function<void()> fn);

// True when no task is queued or running on the workers or the blocking pool (a tool waits for
// this between its steps).
bool idle();

// A one-shot timer on the workers; cancel() before it fires drops fn. Dropping the handle does
// not cancel it.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void cancel() = 0;
};
std::shared_ptr<Timer> run_after(std::chrono::steady_clock::duration delay,
                                 std::function<void()> fn);

// True on a thread of the runtime (a worker or the blocking pool).
bool on_runtime_thread();

}  // namespace kes::runtime
