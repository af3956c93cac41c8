// Chat lines, link cards and renames through the room's own peer; the room password, the join
// gate and the relay exit.
#include <mutex>

#include "app/app_state.h"
#include "logger/logger.h"
#include "mod_huddle/cmd_internal.h"
#include "mod_huddle/commands.h"
#include "mod_huddle/messages.h"
#include "mod_huddle/registry.h"
#include "mod_huddle/relay_exit.h"
#include "mod_huddle/store.h"
#include "util/random.h"
#include "util/unicode.h"

namespace kes::mod_huddle {
namespace {

// Guards the installed starter. As a function-local static it is built on first use, so it is
// ready whenever the first caller arrives.
std::mutex& relay_mutex() {
  static std::mutex m;
  return m;
}
RelayStarter& installed_relay_starter() {
  static RelayStarter s;
  return s;
}

// Builds the JSON object for a message body. Elements of an initializer list are const, so each
// value is copied in rather than moved.
json::Value body_of(std::initializer_list<std::pair<std::string, json::Value>> members) {
  json::Object body;
  for (const auto& [key, value] : members) body.set(key, value);
  return json::Value(std::move(body));
}

}  // namespace

void set_relay_starter(RelayStarter starter) {
  std::lock_guard lock(relay_mutex());
  installed_relay_starter() = std::move(starter);
}

// Returns a copy, so the caller runs the starter after this lock is released and a later
// set_relay_starter cannot change it mid-call.
RelayStarter relay_starter() {
  std::lock_guard lock(relay_mutex());
  return installed_relay_starter();
}

namespace cmd {

// The room is looked up first, so blank text still fails when there is no session. With a session,
// blank text succeeds without sending; other text goes out untrimmed, so " hi " keeps its spaces.
Result<void> chat_send(app::AppState& state, std::string_view huddle_no, std::string_view text) {
  auto peer = session_of(state, huddle_no);
  if (!peer) return fail(std::move(peer).error());
  if (trim_white_space(text).empty()) return {};
  return peer::send_content(*peer, msg::kChatSend, body_of({{"text", json::Value(text)}}));
}

// The url is trimmed before it is sent and a blank one sends nothing; the title passes through as
// given.
Result<void> card_send(app::AppState& state, std::string_view huddle_no, std::string_view url,
                       std::string_view title) {
  auto peer = session_of(state, huddle_no);
  if (!peer) return fail(std::move(peer).error());
  const std::string_view trimmed = trim_white_space(url);
  if (trimmed.empty()) return {};
  return peer::send_content(
      *peer, msg::kCardSend,
      body_of({{"title", json::Value(title)}, {"url", json::Value(trimmed)}}));
}

Result<void> rename(app::AppState& state, std::string_view huddle_no, std::string_view name) {
  auto peer = session_of(state, huddle_no);
  if (!peer) return fail(std::move(peer).error());
  const std::string_view trimmed = trim_white_space(name);
  // Unlike a blank chat line, a blank name is an error, so the caller learns that nothing was
  // renamed.
  if (trimmed.empty()) return fail(std::string(code::kIo));
  return peer::send_content(*peer, msg::kRenameSet, body_of({{"name", json::Value(trimmed)}}));
}

// Reads the stored room rather than asking for a session. An empty password is reported as missing
// instead of being returned as a valid one.
Result<std::string> password(app::AppState& state, std::string_view huddle_no) {
  auto room = store::load_room(state, huddle_no);
  if (!room) return fail(std::move(room).error());
  if (room->meta.password.empty()) return fail(std::string("群口令缺失"));
  return std::move(room->meta.password);
}

Result<void> join_gate(app::AppState& state, std::string_view huddle_no, bool open) {
  // Two results are nested here: the outer one fails when the registry cannot be locked, the inner
  // one carries the room's own outcome. Only a room with a hub has a gate; without one the answer
  // is kGone.
  auto done = state.huddle_groups.with([&](auto& groups) -> Result<void> {
    auto it = groups.find(std::string(huddle_no));
    if (it == groups.end() || !it->second || !it->second->hub)
      return fail(std::string(code::kGone));
    logger::log(logger::Level::Debug,
                "huddle " + std::string(huddle_no) + " 允许加入 → " + (open ? "true" : "false"));
    // The gate is not changed here: the event is queued for the hub, and since sending never
    // waits, doing it under the registry lock is fine. Success means queued, not yet applied.
    it->second->hub->events.send(HubEvent{HubEvent::SetJoinGate{open}});
    return {};
  });
  if (!done) return fail(std::move(done).error());
  return *done;
}

// Replaces the room's relay exit. The registry lock is held to the end, which keeps the session
// reference valid and stops another start or stop from interleaving; the starter therefore runs
// under that lock and must not take it again.
Result<void> relay_start(app::AppState& state, std::string_view huddle_no,
                         std::string_view relay_addr) {
  const std::string addr(trim_white_space(relay_addr));
  if (!addr.starts_with("ws://") && !addr.starts_with("wss://"))
    return fail(std::string("中继地址需以 ws:// 或 wss:// 开头"));
  auto held = state.huddle_groups.lock();
  if (!held) return fail(std::move(held).error());
  auto it = (*held)->find(std::string(huddle_no));
  if (it == (*held)->end() || !it->second) return fail(std::string(code::kGone));
  HuddleSession& session = *it->second;
  if (!session.hub) return fail(std::string("仅群主可开启公网"));
  // Checked before the old task is touched, so a missing starter leaves a running exit as it was.
  const RelayStarter starter = relay_starter();
  if (!starter) return fail(std::string(kRelayNotReady));
  // The old task is taken out of its slot under the slot's lock and aborted after that lock is
  // released, before the new one starts, so the room keeps one exit at a time.
  auto old = session.relay_task.with([](auto& t) { return std::exchange(t, nullptr); });
  if (!old) return fail(std::move(old).error());
  if (*old) (*old)->abort();
  auto task = starter(state, std::string(huddle_no), session.hub->port, uuid_v4(), addr);
  KES_TRY(session.relay_task.with([&](auto& t) { t = std::move(task); }));
  // Stored only after the task is in its slot; open_relay_exit reports this text.
  session.relay_address = addr;
  logger::log(logger::Level::Debug, "huddle " + std::string(huddle_no) + " 公网出口开启 → " + addr);
  return {};
}

std::optional<std::string> open_relay_exit(app::AppState& state, std::string_view huddle_no) {
  auto held = state.huddle_groups.lock();
  if (!held) return std::nullopt;
  auto it = (*held)->find(std::string(huddle_no));
  if (it == (*held)->end() || !it->second) return std::nullopt;
  // The address alone proves nothing, because relay_stop leaves it in place; only a task that is
  // still running makes it current. A failed lock also reads as no exit.
  auto running = it->second->relay_task.with([](auto& t) { return t && t->running(); });
  if (!running || !*running) return std::nullopt;
  return it->second->relay_address;
}

// Can be repeated: an unknown room or an empty slot is success. Emptying the slot first means a
// second call finds no task to abort.
Result<void> relay_stop(app::AppState& state, std::string_view huddle_no) {
  auto held = state.huddle_groups.lock();
  if (!held) return fail(std::move(held).error());
  auto it = (*held)->find(std::string(huddle_no));
  if (it == (*held)->end() || !it->second) return {};
  auto old = it->second->relay_task.with([](auto& t) { return std::exchange(t, nullptr); });
  if (!old) return fail(std::move(old).error());
  if (*old) {
    (*old)->abort();
    logger::log(logger::Level::Debug, "huddle " + std::string(huddle_no) + " 公网出口已关闭");
  }
  return {};
}

}  // namespace cmd
}  // namespace kes::mod_huddle
