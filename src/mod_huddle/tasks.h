// The huddle's running tasks as the end of the process sees them (private to the module): every
// coroutine of a hub, a peer or the relay is counted from its spawn to its end, and the long-lived
// ones leave a way to end them from outside, so that all of them are over before the runtime's
// io_context goes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>

namespace kes::mod_huddle::tasks {

// Counts one task for as long as it (or a copy of it) lives.
class Counted {
 public:
  Counted();
  Counted(const Counted&);
  Counted(Counted&&) noexcept;
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) noexcept = default;
  ~Counted();
};

// The completion handler of every huddle co_spawn: the task stays counted until its coroutine has
// ended (or its frame is destroyed unfinished).
inline auto counted() {
  return [held = Counted()](std::exception_ptr) {};
}

// When a hook runs: first the rooms end as a host's departure ends them (their members are told),
// then whatever is still open is cut.
enum class Stage { Close, Cut };

// How to end one running task from outside, registered for the task's life. The function runs on
// the thread that ends the huddle and must only post work to the task's executor. While the huddle
// is being ended, a hook made for a new task runs at once.
class StopHook {
 public:
  StopHook(Stage stage, std::function<void()> stop);
  ~StopHook();
  StopHook(const StopHook&) = delete;
  StopHook& operator=(const StopHook&) = delete;

 private:
  std::uint64_t id_;
};

// Runs the Close hooks, waits for the tasks until half of the time to `deadline` has passed, runs
// the Cut hooks and waits for the rest until `deadline`. True when no task is left.
bool end_all(std::chrono::steady_clock::time_point deadline);

// Waits until no counted task is left; true when none is.
bool wait_idle(std::chrono::steady_clock::time_point deadline);
std::size_t live();

}  // namespace kes::mod_huddle::tasks
