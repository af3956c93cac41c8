/*
 * Puts running rooms into the application's map and takes them out, builds a room's folder path
 * and passes joined rooms on to the store. Both map functions move a session out under the lock of
 * huddle_groups and leave the rest for afterwards, so no task is aborted and no removed session
 * destroyed while the map is locked.
 */
#include "mod_huddle/session.h"

#include <chrono>

#include "data/data.h"
#include "mod_huddle/huddle_state.h"
#include "mod_huddle/store.h"

namespace kes::mod_huddle {

void register_session(HuddleState& state, std::string huddle_no,
                      std::shared_ptr<HuddleSession> session) {
  std::shared_ptr<HuddleSession> replaced;
  kes::ignore(state.huddle_groups.with([&](auto& groups) {
    auto& slot = groups[std::move(huddle_no)];
    // A new number starts with a null slot, so `replaced` stays null and nothing is aborted.
    replaced = std::exchange(slot, std::move(session));
  }),
              "only a poisoned lock fails, and the state is past help then");
  if (!replaced) return;
  for (TaskSlot* slot : {&replaced->probe_task, &replaced->relay_task}) {
    // The handle leaves its slot first and is aborted after the slot's lock is released.
    auto task =
        slot->with([](std::shared_ptr<TaskHandle>& t) { return std::exchange(t, nullptr); });
    if (task && *task) (*task)->abort();
  }
}

std::shared_ptr<HuddleSession> remove_session(HuddleState& state, std::string_view huddle_no) {
  auto removed = state.huddle_groups.with([&](auto& groups) -> std::shared_ptr<HuddleSession> {
    auto it = groups.find(std::string(huddle_no));
    if (it == groups.end()) return nullptr;
    auto session = std::move(it->second);
    groups.erase(it);
    return session;
  });
  // A poisoned lock looks the same as an absent room.
  return removed ? *removed : nullptr;
}

Result<std::filesystem::path> room_path(HuddleState& state, std::string_view huddle_no) {
  auto dir = data::versioned_data_dir(state);
  if (!dir) return fail(std::move(dir).error());
  return *dir / "huddle" / "rooms" / std::string(huddle_no);
}

void record_joined(HuddleState& state, std::string_view huddle_no, std::string_view name,
                   std::string_view owner_nick, std::function<void()> done) {
  if (name.empty()) return done();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // A system clock set before 1970 would give a negative time, which is recorded as 0.
  store::remember_joined_then(
      state,
      records::GroupSummary{std::string(huddle_no), std::string(name), std::string(owner_nick),
                            secs < 0 ? 0 : secs, false, false},
      std::move(done));
}

}  // namespace kes::mod_huddle
