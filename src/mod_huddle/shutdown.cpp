/*
 * Shuts down the huddle within a single time limit. The sessions are swapped out of the shared map
 * first, their probe and relay tasks are stopped next, then the responder, and finally the
 * remaining tasks are awaited.
 */
#include "mod_huddle/shutdown.h"

#include <map>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "logger/logger.h"
#include "mod_huddle/probe.h"
#include "mod_huddle/registry.h"
#include "mod_huddle/tasks.h"

namespace kes::mod_huddle {

bool end_all(app::AppState& state, std::chrono::milliseconds limit) {
  // One fixed deadline serves both waits: if the responder takes 0.5 of 2 seconds, the tasks have
  // 1.5 left.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::map<std::string, std::shared_ptr<HuddleSession>> sessions;
  kes::ignore(state.huddle_groups.with([&](auto& groups) { sessions.swap(groups); }),
              "only a poisoned lock fails, and the state is past help then");
  for (auto& [no, session] : sessions)
    kes::ignore(stop_room_tasks(*session),
                "the process is quitting; the deadline below bounds the wait");
  const bool responder_closed = probe::stop_serving(deadline);
  // The handles go: a peer whose last sender they held leaves its room now.
  sessions.clear();
  const bool ended = tasks::end_all(deadline);
  if (!ended || !responder_closed) {
    logger::log(logger::Level::Debug,
                "huddle 退出时仍有 " + std::to_string(tasks::live()) + " 个任务未结束");
  }
  return ended && responder_closed;
}

}  // namespace kes::mod_huddle
