#include "mod_huddle/tasks.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace kes::mod_huddle::tasks {
namespace {

struct Registry {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t live = 0;
  std::uint64_t next_id = 1;
  // Hooks by id; an id stays unique for the life of the process.
  std::map<std::uint64_t, std::pair<Stage, std::function<void()>>> hooks;
  // Set while end_all runs: a hook made meanwhile runs once it reached its stage.
  bool ending = false;
  bool cutting = false;
};

Registry& registry() {
  // Never destroyed: a task's last handler may be dropped while the process ends.
  static auto* r = new Registry;
  return *r;
}

void add_live() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  ++r.live;
}

void drop_live() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (--r.live == 0) r.idle.notify_all();
}

// Runs the hooks of `stage` outside the lock: a hook may end a task, whose hook then goes.
void run_stage(Stage stage) {
  Registry& r = registry();
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(r.mutex);
    if (stage == Stage::Cut) r.cutting = true;
    for (const auto& [id, hook] : r.hooks) {
      if (hook.first == stage) due.push_back(hook.second);
    }
  }
  for (auto& stop : due) stop();
}

}  // namespace

Counted::Counted() {
  add_live();
}
Counted::Counted(const Counted&) {
  add_live();
}
Counted::Counted(Counted&&) noexcept {
  add_live();
}
Counted::~Counted() {
  drop_live();
}

StopHook::StopHook(Stage stage, std::function<void()> stop) {
  Registry& r = registry();
  bool run_now = false;
  {
    std::lock_guard lock(r.mutex);
    id_ = r.next_id++;
    run_now = r.ending && (stage == Stage::Close || r.cutting);
    r.hooks.emplace(id_, std::make_pair(stage, stop));
  }
  if (run_now) stop();
}

StopHook::~StopHook() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.hooks.erase(id_);
}

bool wait_idle(std::chrono::steady_clock::time_point deadline) {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  return r.idle.wait_until(lock, deadline, [&] { return r.live == 0; });
}

std::size_t live() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.live;
}

bool end_all(std::chrono::steady_clock::time_point deadline) {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    r.ending = true;
    r.cutting = false;
  }
  const auto now = std::chrono::steady_clock::now();
  const auto grace = now < deadline ? now + (deadline - now) / 2 : deadline;
  run_stage(Stage::Close);
  bool done = wait_idle(grace);
  if (!done) {
    run_stage(Stage::Cut);
    done = wait_idle(deadline);
  }
  std::lock_guard lock(r.mutex);
  r.ending = false;
  r.cutting = false;
  return done;
}

}  // namespace kes::mod_huddle::tasks
