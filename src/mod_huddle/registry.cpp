/*
 * Looks up, removes and winds down the running rooms held in the map `state.huddle_groups`, and
 * picks numbers for new ones. A new number stays in a process-wide reserved set from the draw
 * until `release_huddle_no`, which covers the time in which neither the map nor the disk shows the
 * room yet. Map lookups hand out shared pointers, so a session outlives the map lock.
 */
#include "mod_huddle/registry.h"

#include <cstdint>
#include <mutex>
#include <set>
#include <span>
#include <system_error>

#include "app/app_state.h"
#include "mod_huddle/store.h"
#include "util/random.h"

namespace kes::mod_huddle {
namespace {

// Numbers drawn by creations that have not registered or failed yet: two creations at one moment
// must never write into one folder.
std::mutex& reserved_mutex() {
  static std::mutex m;
  return m;
}
std::set<std::string>& reserved() {
  static std::set<std::string> numbers;
  return numbers;
}

std::function<std::uint32_t()>& test_draw() {
  static std::function<std::uint32_t()> draw;
  return draw;
}

std::uint32_t draw_below(std::uint32_t bound) {
  {
    std::lock_guard lock(reserved_mutex());
    // The test draw runs with `reserved_mutex` held, so it must not call back into
    // `set_number_draw_for_tests` or `release_huddle_no`.
    if (test_draw()) return test_draw()() % bound;
  }
  // Rejection keeps the draw uniform: values in the last, partial span of `bound` are redrawn.
  const std::uint32_t limit = UINT32_MAX - (UINT32_MAX % bound);
  for (;;) {
    std::uint32_t value = 0;
    secure_random(std::span(reinterpret_cast<std::uint8_t*>(&value), sizeof value));
    // With a bound of 90000000 the limit is 4230000000, 47 full spans; a draw of 4230000000 or
    // more is thrown away.
    if (value < limit) return value % bound;
  }
}

bool something_at(app::AppState& state, const std::string& huddle_no) {
  auto dir = store::room_dir(state, huddle_no);
  if (!dir) return false;
  std::error_code ec;
  // symlink_status: a dangling link still names something that holds the folder's place.
  return std::filesystem::symlink_status(*dir, ec).type() !=
             std::filesystem::file_type::not_found &&
         !ec;
}

}  // namespace

Result<std::shared_ptr<HuddleSession>> running_session(app::AppState& state,
                                                       std::string_view huddle_no) {
  auto found = state.huddle_groups.with([&](auto& groups) -> std::shared_ptr<HuddleSession> {
    auto it = groups.find(std::string(huddle_no));
    return it == groups.end() ? nullptr : it->second;
  });
  if (!found) return fail(std::move(found).error());
  if (!*found) return fail(std::string(code::kGone));
  return std::move(*found);
}

Result<PeerHandle> session_of(app::AppState& state, std::string_view huddle_no) {
  auto session = running_session(state, huddle_no);
  if (!session) return fail(std::move(session).error());
  return (*session)->peer;
}

// Lookup and erase share one lock, so of two racing callers one gets the session and the other
// null. Unlike in `running_session`, an absent room is a success holding null.
Result<std::shared_ptr<HuddleSession>> take_session(app::AppState& state,
                                                    std::string_view huddle_no) {
  return state.huddle_groups.with([&](auto& groups) -> std::shared_ptr<HuddleSession> {
    auto it = groups.find(std::string(huddle_no));
    if (it == groups.end()) return nullptr;
    auto session = std::move(it->second);
    groups.erase(it);
    return session;
  });
}

Result<void> stop_room_tasks(HuddleSession& session) {
  std::string poisoned;
  for (TaskSlot* slot : {&session.probe_task, &session.relay_task}) {
    // Emptying the slot under its lock makes a repeated call harmless, and `abort` then runs after
    // that lock is released. A slot that fails does not keep the other from being stopped.
    auto task =
        slot->with([](std::shared_ptr<TaskHandle>& t) { return std::exchange(t, nullptr); });
    if (!task) {
      poisoned = std::move(task).error();
      continue;
    }
    if (*task) (*task)->abort();
  }
  if (!poisoned.empty()) return fail(std::move(poisoned));
  return {};
}

Result<std::string> new_huddle_no(app::AppState& state) {
  for (;;) {
    // The sum has eight digits, 10000000 to 99999999: a draw of 5 gives "10000005".
    std::string candidate = std::to_string(10000000u + draw_below(90000000u));
    auto held = state.huddle_groups.lock();
    if (!held) return fail(std::move(held).error());
    if (something_at(state, candidate) || (*held)->count(candidate)) continue;
    // Taken while the map lock is held, so the map check and the reservation act as one step.
    // `draw_below` has already let go of this mutex, which is not recursive.
    std::lock_guard lock(reserved_mutex());
    if (!reserved().insert(candidate).second) continue;
    return candidate;
  }
}

void set_number_draw_for_tests(std::function<std::uint32_t()> draw) {
  std::lock_guard lock(reserved_mutex());
  test_draw() = std::move(draw);
}

// Belongs after the session is in the map or the creation has failed; an unknown number is
// ignored.
void release_huddle_no(std::string_view huddle_no) {
  std::lock_guard lock(reserved_mutex());
  reserved().erase(std::string(huddle_no));
}

}  // namespace kes::mod_huddle
