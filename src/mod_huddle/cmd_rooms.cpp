// Creating, joining, restoring, listing, leaving and deleting rooms.
#include <algorithm>
#include <chrono>
#include <mutex>

#include "app/app_state.h"
#include "logger/logger.h"
#include "mod_huddle/cmd_internal.h"
#include "mod_huddle/commands.h"
#include "mod_huddle/files.h"
#include "mod_huddle/hosting.h"
#include "mod_huddle/messages.h"
#include "mod_huddle/registry.h"
#include "mod_huddle/store.h"
#include "util/base64.h"
#include "util/clock.h"
#include "util/unicode.h"

namespace kes::mod_huddle::cmd {
namespace {

void log_debug(const std::string& line) {
  logger::log(logger::Level::Debug, line);
}

// Join and restore read false in two cases alike: a guest session, which has no hub, and a host
// whose hub no longer receives events. In both they end the entry and start anew.
bool hub_alive(const HuddleSession& session) {
  return session.hub && session.hub->events.receiver_alive();
}

// What huddle_leave does to a room taken out of the registry: its tasks stop and its peer says
// "bye". A poisoned slot is reported once the bye is on its way.
Result<void> end_session(HuddleSession& session) {
  auto stopped = stop_room_tasks(session);
  peer::send_plain(session.peer.outbound, msg::kBye, json::Value(json::Object{}));
  return stopped;
}

// The registry must still be sound when a room is registered; register_session itself cannot say.
Result<void> register_checked(app::AppState& state, std::string huddle_no,
                              std::shared_ptr<HuddleSession> session) {
  {
    // The guard is dropped at the closing brace, so register_session runs without this lock held.
    auto held = state.huddle_groups.lock();
    if (!held) return fail(std::move(held).error());
  }
  register_session(state, std::move(huddle_no), std::move(session));
  return {};
}

// The entry that stands under a number before a new start: none, or it is ended first.
Result<std::shared_ptr<HuddleSession>> current(app::AppState& state, std::string_view huddle_no) {
  // The code kGone becomes a success that carries a null pointer. Callers therefore test twice:
  // the Result for a real failure, then the pointer for an entry.
  auto found = running_session(state, huddle_no);
  if (found) return found;
  if (found.error() == code::kGone) return std::shared_ptr<HuddleSession>();
  return fail(std::move(found).error());
}

}  // namespace

// One mutex for all rooms, held by create, join, restore and transfer_apply while they look up,
// end and start sessions. Without it two starts of one number could both find the entry missing
// and both start. It is not recursive, so code that holds it must not call another function that
// takes it.
std::mutex& room_starts() {
  static std::mutex m;
  return m;
}

// A null pointer inside a successful result means nothing was registered, and that counts as
// success. Callers may therefore end a room that is not running.
Result<void> end_registered(app::AppState& state, std::string_view huddle_no) {
  auto taken = take_session(state, huddle_no);
  if (!taken) return fail(std::move(taken).error());
  if (*taken) return end_session(**taken);
  return {};
}

// Trimming is the caller's part: "0427" passes, while "427" and " 0427" fail. The comparison is by
// byte, so digits outside ASCII fail whatever the locale.
bool is_room_password(std::string_view trimmed) {
  return trimmed.size() == 4 &&
         std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// All input is checked before a number is drawn. The room is stored next, because chat.db is
// opened inside its folder, and only then does the hub start and the session get registered.
Result<void> create(app::AppState& state, std::string_view name_in, std::string_view password_in,
                    std::string_view nick_in) {
  const std::string name(trim_white_space(name_in));
  const std::string nick(trim_white_space(nick_in));
  if (name.empty() || nick.empty()) return fail(std::string(code::kIo));
  const std::string password(trim_white_space(password_in));
  if (!is_room_password(password)) return fail(std::string(code::kPwd));

  auto drawn = new_huddle_no(state);
  if (!drawn) return fail(std::move(drawn).error());
  // Stays in scope until create returns, so the reservation covers the whole stretch from drawing
  // the number to registering the session.
  const NumberReservation reservation(std::move(*drawn));
  const std::string& no = reservation.number();

  // A fresh salt for each room gives two rooms with the same four digits different admission keys.
  const Bytes salt = crypto::random_bytes(16);
  auto admission = crypto::derive_admission_key(password, salt);
  if (!admission) return fail(std::move(admission).error());
  // Drawn at random and not derived from the password, so it must be stored with the room: it
  // could not be worked out again.
  const Key transport_key = crypto::random_key();
  records::GroupMeta meta;
  meta.huddleNo = no;
  meta.kind = "perm";
  meta.name = name;
  meta.nick = nick;
  meta.createdAt = clock::now_secs();
  meta.saltA = base64::encode(salt);
  meta.admissionKey = base64::encode(*admission);
  meta.password = password;
  KES_TRY(store::create_room(state, meta, transport_key));
  log_debug("huddle 建群 no=" + no + " name=" + name + " 目录 huddle/rooms/" + no);

  auto folder = room_path(state, no);
  if (!folder) return fail(std::move(folder).error());
  auto db = files::open_chat_db(*folder / "chat.db");
  // The cause has been logged by open_chat_db already.
  if (!db) return fail(std::string(code::kIo));

  HubStartArgs args;
  args.huddle_no = no;
  args.name = name;
  args.owner_nick = nick;
  args.salt = meta.saltA;
  args.admission_key = *admission;
  args.transport_key = transport_key;
  args.created_at = meta.createdAt;
  args.chat_db = std::move(*db);
  // Taken this late so that other starts do not wait for the slow key derivation and the disk work
  // above.
  std::lock_guard starts(room_starts());
  auto started = start_hub(state, std::move(args));
  if (!started) return fail(std::move(started).error());
  auto session = std::make_shared<HuddleSession>();
  session->peer = std::move(started->peer);
  session->hub = std::move(started->hub);
  // Peer, hub and probe task are all in place before registration, so whoever finds the session in
  // the registry finds it complete.
  KES_TRY(session->probe_task.with([&](auto& t) { t = std::move(started->probe_task); }));
  KES_TRY(register_checked(state, no, std::move(session)));
  log_debug("huddle 建群完成 no=" + no + " 回环入群 → 前端应收到 conn-up/welcome");
  return {};
}

// Starts a guest session, which has a peer but no hub. Success means that the peer was spawned and
// registered, not that the room let it in.
Result<void> join(app::AppState& state, std::string_view huddle_no, std::string_view password_in,
                  std::string_view nick_in, std::string_view addr) {
  const std::string nick(trim_white_space(nick_in));
  if (!records::is_group_no(huddle_no)) return fail(std::string(code::kNoInvalid));
  if (nick.empty()) return fail(std::string(code::kIo));
  const std::string password(trim_white_space(password_in));
  if (!is_room_password(password)) return fail(std::string(code::kPwd));
  if (addr.empty()) return fail(std::string(code::kConn));

  std::lock_guard starts(room_starts());
  auto existing = current(state, huddle_no);
  if (!existing) return fail(std::move(existing).error());
  // A live hub means this node hosts the room, and a guest session must not replace it. Any other
  // entry is ended below, so joining again replaces the old connection.
  if (*existing && hub_alive(**existing)) return fail(std::string(code::kNoBusy));
  if (*existing) KES_TRY(end_registered(state, huddle_no));
  auto session = std::make_shared<HuddleSession>();
  session->peer = peer::spawn_peer(state, std::string(addr), std::string(huddle_no), nick,
                                   PeerCredential::password(password));
  return register_checked(state, std::string(huddle_no), std::move(session));
}

// Three cases: a live hub only reports its state again, a stale entry is ended and the room hosted
// anew, and with no entry the room is simply hosted. The nick matters only where the room is
// hosted.
Result<void> restore(app::AppState& state, std::string_view huddle_no, std::string_view nick) {
  std::lock_guard starts(room_starts());
  auto existing = current(state, huddle_no);
  if (!existing) return fail(std::move(existing).error());
  // The room runs here already (the window was closed and opened again): nothing to start, but
  // the new page needs the room's state, which the hub sends its host again, and whether its
  // relay exit is open, which only this node knows.
  if (*existing && hub_alive(**existing)) {
    (*existing)->hub->events.send(HubEvent{HubEvent::WelcomeHost{}});
    if (auto relay = open_relay_exit(state, huddle_no))
      peer::emit_event(json::Object{{"kind", json::Value("relay-up")},
                                    {"relayAddr", json::Value(std::move(*relay))}});
    return {};
  }
  if (*existing) KES_TRY(end_registered(state, huddle_no));
  return host_room(state, std::string(huddle_no), std::string(nick));
}

// Stored rooms go in first and a joined room is added only if its number is not there yet, so a
// room found in both appears once, in its stored form. As the check runs against the growing list,
// a number repeated among the joined rooms is dropped too.
std::vector<records::GroupSummary> list(app::AppState& state) {
  auto rooms = store::list_rooms(state);
  for (auto& joined : store::read_joined(state)) {
    const bool listed = std::any_of(rooms.begin(), rooms.end(),
                                    [&](const auto& r) { return r.huddleNo == joined.huddleNo; });
    if (!listed) rooms.push_back(std::move(joined));
  }
  // Newest first, and equal times by number, so the order does not change between calls. Rooms
  // created at 100, 300 and 300 come out as the two from 300, lower number first, then the one
  // from 100.
  std::stable_sort(rooms.begin(), rooms.end(), [](const auto& a, const auto& b) {
    if (a.createdAt != b.createdAt) return a.createdAt > b.createdAt;
    return a.huddleNo < b.huddleNo;
  });
  return rooms;
}

// Ends the session but calls nothing in the store, unlike remove. Leaving a room that is not
// running succeeds.
Result<void> leave(app::AppState& state, std::string_view huddle_no) {
  return end_registered(state, huddle_no);
}

// Who deletes the folder depends on the session: with none, or for a guest, it is deleted here;
// for a host the hub does it.
Result<void> remove(app::AppState& state, std::string_view huddle_no) {
  auto taken = take_session(state, huddle_no);
  if (!taken) return fail(std::move(taken).error());
  if (!*taken) return store::delete_room(state, huddle_no);
  HuddleSession& session = **taken;
  // The result is kept and looked at only after CloseRoom or the bye has been sent, so a failed
  // stop does not keep the others from learning of the end. It is still returned before any
  // delete_room here.
  auto stopped = stop_room_tasks(session);
  if (session.hub) {
    // The hub dissolves the room and deletes its folder; a hub that has ended cannot, so the
    // folder goes here.
    const bool posted = session.hub->events.send(HubEvent{HubEvent::CloseRoom{}});
    KES_TRY(stopped);
    if (posted) return {};
    return store::delete_room(state, huddle_no);
  }
  peer::send_plain(session.peer.outbound, msg::kBye, json::Value(json::Object{}));
  KES_TRY(stopped);
  return store::delete_room(state, huddle_no);
}

}  // namespace kes::mod_huddle::cmd
