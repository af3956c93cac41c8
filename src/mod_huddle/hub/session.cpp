// The hub's handling of one event: admission of joins, departures, the join gate and the closing
// of the room; content frames of members; delivery to connections and the recording of events.
#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "logger/logger.h"
#include "mod_huddle/files.h"
#include "mod_huddle/hub/hub_state.h"
#include "mod_huddle/messages.h"
#include "mod_huddle/store.h"
#include "mod_huddle/wire.h"
#include "util/base64.h"
#include "util/clock.h"
#include "util/unicode.h"

namespace kes::mod_huddle::hub {
namespace {

void debug_log(std::string text) {
  logger::log(logger::Level::Debug, text);
}

// The pointer refers into hub.members, so it must not be kept across a change of that list.
Member* find_member(HubState& hub, std::string_view conn_id) {
  for (Member& m : hub.members) {
    if (m.conn_id == conn_id) return &m;
  }
  return nullptr;
}

// Compares the connection's full remote endpoint, whereas throttling of failed proofs goes by
// entry.address. With no own_endpoint, or an empty remote, the connection counts as a foreign one.
bool is_own_peer(const HubState& hub, const std::string& remote) {
  if (!hub.room.own_endpoint || remote.empty()) return false;
  auto cell = hub.room.own_endpoint->lock();
  return cell && **cell == remote;
}

// After kMaxFailedProofs failures of one address within the window, that address's proofs are
// not checked until the window has passed since its oldest counted failure.
bool proofs_throttled(HubState& hub, const std::string& address, Clock::time_point now) {
  // Failures are appended in time order, so the front is the oldest, and expired ones can be
  // dropped from there until the first that is still inside the window.
  auto it = hub.failed_proofs.find(address);
  if (it == hub.failed_proofs.end()) return false;
  auto& times = it->second;
  while (!times.empty() && now - times.front() >= kFailedProofWindow) times.pop_front();
  // An emptied list must not stay in the table: note_failed_proof calls back() on the entries of
  // other addresses, which needs at least one element.
  if (times.empty()) {
    hub.failed_proofs.erase(it);
    return false;
  }
  return times.size() >= kMaxFailedProofs;
}

void note_failed_proof(HubState& hub, const std::string& address, Clock::time_point now) {
  // Addresses whose failures have all aged out are forgotten, so the table holds only the
  // addresses that failed within the window.
  std::erase_if(hub.failed_proofs, [&](const auto& entry) {
    // The newest failure decides, since it is the last to age out. The current address is skipped
    // because it is about to receive a fresh failure anyway.
    return entry.first != address && now - entry.second.back() >= kFailedProofWindow;
  });
  // A new address gets an empty list here and its first time right after, so no entry is left
  // empty. Trimming to kMaxFailedProofs drops the oldest times, which moves the start of the
  // throttling window forward.
  auto& times = hub.failed_proofs[address];
  times.push_back(now);
  while (times.size() > kMaxFailedProofs) times.pop_front();
}

// Errors are ignored on purpose: the partial file is created only with the first accepted chunk,
// so an upload may end before there is anything to remove.
void remove_part(const HubUpload& upload) {
  std::error_code ec;
  std::filesystem::remove(upload.part_path, ec);
}

// Expects an entry that handle_join has already taken out of hub.pending. As send_error also
// closes the connection, a refused peer gets no second attempt on it and has to connect again with
// a new one.
void refuse(const std::string& conn_id, const PendingConn& entry, std::string_view code,
            std::string_view detail) {
  debug_log("huddle 入群拒绝 " + conn_id + " " + std::string(code));
  send_error(entry.sender, code, detail);
}

bool is_blank(std::string_view text) {
  return trim_white_space(text).empty();
}

}  // namespace

// The history is copied into hub.recent before room is moved away. The chat log is optional:
// without a chat_store it stays null, events are kept in hub.recent alone, and send_history reads
// from there.
HubState make_state(RoomContext room) {
  HubState hub;
  hub.recent.assign(room.history.begin(), room.history.end());
  hub.room = std::move(room);
  if (hub.room.chat_store) hub.chat_log = std::make_shared<ChatLogQueue>(hub.room.chat_store);
  return hub;
}

// The first successful call loads the file records and remembers the directory; later calls return
// that directory without reading again, so hub.files stays the current list even when saving it
// has failed. files_dir is set last, which means a failed attempt leaves nothing behind and the
// next call tries again.
Result<std::filesystem::path> open_file_area(HubState& hub) {
  if (hub.files_dir) return *hub.files_dir;
  if (!hub.room.app) return fail(std::string(msg::kCodeIo));
  auto dir = files::files_dir(*hub.room.app, hub.room.huddle_no);
  if (!dir) return dir;
  hub.files = files::load_meta(*dir);
  hub.files_dir = *dir;
  return dir;
}

records::RosterMember roster_member(const Member& member) {
  return {member.conn_id, member.nick, member.is_host};
}

void queue_text(const Sender<OutMessage>& sender, std::string text) {
  sender.send(OutMessage::of_text(std::move(text)));
}

// Sends the body without the transport key, so it also works for connections that have not been
// given that key yet.
void send_plain_to(const Sender<OutMessage>& sender, std::string_view kind,
                   const json::Value& body) {
  queue_text(sender, wire::encode_frame(kind, body));
}

// For errors that end the connection: the message is queued ahead of the close so that it goes out
// first. Errors a member may continue after are sent with send_plain_to instead.
void send_error(const Sender<OutMessage>& sender, std::string_view code, std::string_view detail) {
  send_plain_to(sender, msg::kError, msg::error(code, detail));
  sender.send(OutMessage::close());
}

// Failure means the frame could not be encoded. Success means only that it was handed to the
// sender, because queue_text does not report the outcome of the send.
Result<void> send_content_to(const HubState& hub, const Sender<OutMessage>& sender,
                             std::string_view kind, const json::Value& body) {
  auto frame = wire::encode_content_frame(hub.room.transport_key, kind, body);
  if (!frame) return fail(std::move(frame).error());
  queue_text(sender, std::move(*frame));
  return {};
}

// The frame is encoded once and copied for each receiver. A null excluded reaches the whole room;
// otherwise the member with that conn_id is left out.
void broadcast_plain(const HubState& hub, std::string_view kind, const json::Value& body,
                     const std::string* excluded) {
  const std::string frame = wire::encode_frame(kind, body);
  for (const Member& m : hub.members) {
    if (excluded && m.conn_id == *excluded) continue;
    queue_text(m.sender, frame);
  }
}

// Numbers the event, delivers it, then keeps it. With last_seq at 41 the new event becomes 42. An
// excluded member misses only the live frame, as the event still enters the history, and an
// encoding failure does not prevent the recording either.
void record_and_broadcast(HubState& hub, std::string_view kind, std::string_view sender_name,
                          json::Value payload, const std::string* excluded) {
  records::ChatEvent event{++hub.last_seq, std::string(kind), std::string(sender_name),
                           clock::now_secs(), std::move(payload)};
  auto frame = wire::encode_content_frame(hub.room.transport_key, kind, msg::chat_event(event));
  if (frame) {
    for (const Member& m : hub.members) {
      if (excluded && m.conn_id == *excluded) continue;
      queue_text(m.sender, *frame);
    }
  }
  // Once the limit is reached, each new event pushes out the oldest one.
  if (hub.recent.size() >= msg::kRecentEvents) hub.recent.pop_front();
  hub.recent.push_back(event);
  // The event is moved here, so this has to stay its last use.
  if (hub.chat_log) hub.chat_log->append(std::move(event));
}

// Returns one page of events to a single member, from the chat log when it can deliver one and
// otherwise from hub.recent. The from_log flag in the reply tells which of the two it was.
void send_history(const HubState& hub, const Sender<OutMessage>& sender,
                  std::optional<std::uint64_t> before) {
  // The log takes a signed bound while the request carries an unsigned one. A missing value, or
  // one too large for int64, becomes the largest int64, so the conversion cannot turn negative; a
  // request for 500 passes 500 through.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto bound = static_cast<std::int64_t>(before && *before <= kMax ? *before : kMax);
  std::optional<std::vector<records::ChatEvent>> logged;
  if (hub.chat_log) logged = hub.chat_log->page(bound, msg::kRecentEvents);
  const bool from_log = logged.has_value();
  std::vector<records::ChatEvent> page = from_log ? std::move(*logged) : decltype(page){};
  if (!from_log) {
    for (const auto& e : hub.recent) {
      if (!before || e.seq < *before) page.push_back(e);
    }
  }
  kes::ignore(send_content_to(hub, sender, msg::kHistory, msg::history(page, from_log)),
              "a member whose connection is gone has left the room");
}

// Looks among members first and then among connections still waiting to join. The pointer refers
// into those containers and is valid only until the entry is removed or moved.
const Sender<OutMessage>* sender_for(const HubState& hub, std::string_view conn_id) {
  for (const Member& m : hub.members) {
    if (m.conn_id == conn_id) return &m.sender;
  }
  auto it = hub.pending.find(std::string(conn_id));
  return it == hub.pending.end() ? nullptr : &it->second.sender;
}

void close_pending_if_empty(HubState& hub) {
  if (!hub.members.empty()) return;
  for (auto& [id, entry] : hub.pending) entry.sender.send(OutMessage::close());
  hub.pending.clear();
}

// Only connections that have not yet sent a join are measured: handle_join takes an entry out of
// hub.pending, and from then on the deadline no longer applies. The iterator returned by erase
// continues the walk, as the erased one is invalid.
void close_overdue_pending(HubState& hub) {
  const auto now = hub.clock();
  for (auto it = hub.pending.begin(); it != hub.pending.end();) {
    if (now - it->second.opened_at >= kPendingDeadline) {
      it->second.sender.send(OutMessage::close());
      it = hub.pending.erase(it);
    } else {
      ++it;
    }
  }
}

// Ends transfers, connections and the listener, and clears the tables behind them. A farewell such
// as kRoomClosed has to be broadcast before this call, because afterwards hub.members is empty.
void shutdown(HubState& hub) {
  // Readers run on other threads and hold their own reference to the flag, so the entries can be
  // dropped at once while each reader notices the flag at its next check.
  for (auto& [id, download] : hub.downloads) *download.stop = true;
  hub.downloads.clear();
  // An upload cut short is never resumed by a later hosting: its partial file goes with it.
  for (auto& [id, upload] : hub.uploads) {
    // Closes the descriptor before the file is deleted.
    upload.part.reset();
    remove_part(upload);
  }
  hub.uploads.clear();
  for (auto& [id, entry] : hub.pending) entry.sender.send(OutMessage::close());
  hub.pending.clear();
  for (const Member& m : hub.members) m.sender.send(OutMessage::close());
  hub.members.clear();
  if (hub.stop_listener) {
    // Taken out of the hub before it is called, so a second shutdown, even one started from within
    // the callback, finds nothing left to run.
    auto stop = std::move(hub.stop_listener);
    hub.stop_listener = nullptr;
    stop();
  }
  if (hub.chat_log) hub.chat_log->close();
}

// Needs hub.files to be loaded, or stored files ending in .part would look like leftovers.
// open_file_area sets files_dir and the records together, so a set files_dir implies that; without
// it there is nothing to do.
void remove_stale_parts(HubState& hub) {
  if (!hub.files_dir) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(*hub.files_dir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    const std::filesystem::path& path = entry.path();
    if (path.extension() != ".part") continue;
    const std::string name = path.filename().string();
    // A stored file may be named "x.part" itself: only what no record names is a leftover.
    const bool stored = std::any_of(hub.files.begin(), hub.files.end(),
                                    [&](const records::FileRecord& f) { return f.disk == name; });
    const bool writing = std::any_of(hub.uploads.begin(), hub.uploads.end(),
                                     [&](const auto& u) { return u.second.part_path == path; });
    if (stored || writing || !entry.is_regular_file(ec)) continue;
    std::error_code removed;
    std::filesystem::remove(path, removed);
    if (removed) debug_log("huddle 残留 .part 删除失败: " + removed.message());
  }
}

// Counts a connection against its address and against the total, or refuses it without counting.
// Every call that returned true needs exactly one matching leave, otherwise the place stays taken.
bool AdmissionGate::enter(const std::string& address) {
  std::lock_guard lock(mutex_);
  std::size_t& held = by_address_[address];
  if (held >= kMaxUnadmittedPerAddress || total_ >= kMaxUnadmitted) {
    // The lookup with [] has just created an entry for an unknown address. Removing it again keeps
    // refused addresses from piling up in the table.
    if (held == 0) by_address_.erase(address);
    return false;
  }
  ++held;
  ++total_;
  return true;
}

// An address without an entry changes nothing, not even the total, so total_ remains the sum of
// the counts per address. An entry that reaches zero is removed.
void AdmissionGate::leave(const std::string& address) {
  std::lock_guard lock(mutex_);
  auto it = by_address_.find(address);
  if (it == by_address_.end()) return;
  if (--it->second == 0) by_address_.erase(it);
  --total_;
}

std::size_t AdmissionGate::held(const std::string& address) {
  std::lock_guard lock(mutex_);
  auto it = by_address_.find(address);
  return it == by_address_.end() ? 0 : it->second;
}

// Returns true when the departure ended the room, which is the case when the host leaves. An
// unknown id gives false without effect, so a kBye followed by the Closed event of the same
// connection announces the departure only once.
bool member_left(HubState& hub, const std::string& conn_id) {
  auto it = std::find_if(hub.members.begin(), hub.members.end(),
                         [&](const Member& m) { return m.conn_id == conn_id; });
  if (it == hub.members.end()) return false;
  if (it->is_host) {
    // Has to precede shutdown, which empties the member list. Unlike CloseRoom, this path does not
    // delete the stored room.
    broadcast_plain(hub, msg::kRoomClosed, json::Value(json::Object{}), nullptr);
    shutdown(hub);
    return true;
  }
  // The uploads of a member that left end unfinished (a resume names a connection in the room).
  std::erase_if(hub.uploads, [&](const auto& entry) {
    if (entry.second.conn_id != conn_id) return false;
    remove_part(entry.second);  // its descriptor closes with the entry
    return true;
  });
  // Copied because the member is erased below. During both broadcasts it is still in the list,
  // which is why its own id is passed as the excluded one.
  const records::RosterMember leaving = roster_member(*it);
  broadcast_plain(hub, msg::kPresence, msg::presence("leave", leaving), &conn_id);
  record_and_broadcast(
      hub, msg::kSys, "",
      json::Object{{"nick", json::Value(leaving.nick)}, {"type", json::Value("leave")}}, &conn_id);
  hub.members.erase(std::find_if(hub.members.begin(), hub.members.end(),
                                 [&](const Member& m) { return m.conn_id == conn_id; }));
  return false;
}

// Sent on admission, and again to the host when the owner's window opens anew over a room that
// kept running.
void send_welcome(const HubState& hub, const Member& member) {
  msg::Welcome welcome;
  welcome.huddle_no = hub.room.huddle_no;
  welcome.name = hub.room.name;
  welcome.created_at = hub.room.created_at;
  welcome.is_host = member.is_host;
  welcome.nick = member.nick;
  for (const Member& m : hub.members) welcome.roster.push_back(roster_member(m));
  for (const auto& f : hub.files) welcome.files.push_back(f.item);
  welcome.history.assign(hub.recent.begin(), hub.recent.end());
  welcome.join_gate = hub.join_gate;
  welcome.self_conn_id = member.conn_id;
  auto sent = send_content_to(hub, member.sender, msg::kWelcome, msg::welcome(welcome));
  if (!sent) debug_log("huddle welcome 发送失败: " + sent.error());
}

// Order matters here: the cheap checks (gate, version, room, capacity) run before the proof, and
// the transport key is handed out only after the proof holds. The newcomer then gets the welcome,
// and the others learn of the join.
void handle_join(HubState& hub, const std::string& conn_id, std::string_view frame) {
  auto parsed = json::parse(frame);
  // A frame that does not parse to an object is treated as an empty one, so it fails through the
  // ordinary checks: with the gate open, the missing ver yields kCodeVer.
  const json::Value body =
      parsed && parsed->is_object() ? std::move(*parsed) : json::Value(json::Object{});
  auto found = hub.pending.find(conn_id);
  if (found == hub.pending.end()) return;
  const PendingConn entry = std::move(found->second);
  // The entry leaves hub.pending before anything is checked, so each challenge serves one join
  // attempt, and a second join on the same connection finds no entry and is ignored.
  hub.pending.erase(found);

  const json::Value* ver = body.find("ver");
  const std::string nick = msg::text_field(body, "nick");
  if (!hub.join_gate) return refuse(conn_id, entry, msg::kCodeJoinGate, msg::kDetailJoinGate);
  if (!ver || !ver->is_u64() || ver->as_u64() != static_cast<std::uint64_t>(msg::kVersion)) {
    return refuse(conn_id, entry, msg::kCodeVer, msg::kDetailVer);
  }
  if (msg::text_field(body, "huddleNo") != hub.room.huddle_no || nick.empty()) {
    return refuse(conn_id, entry, msg::kCodePwd, msg::kDetailRoomMismatch);
  }
  if (hub.members.size() >= msg::kMaxMembers) {
    return refuse(conn_id, entry, msg::kCodeFull, msg::kDetailFull);
  }
  const bool own_peer = is_own_peer(hub, entry.remote);
  const auto now = hub.clock();
  // Gives the same reply as a wrong proof, and does not count as another failure, so repeated
  // attempts do not prolong the throttling. The own peer is exempt, and its failures are not noted
  // below.
  if (!own_peer && proofs_throttled(hub, entry.address, now)) {
    return refuse(conn_id, entry, msg::kCodePwd, msg::kDetailPwd);
  }
  auto proof = base64::decode(msg::text_field(body, "proof"));
  // Undecodable text and a wrong length count as failed proofs too, and the length is settled
  // before verify_proof is called.
  if (!proof || proof->size() != 32 ||
      !crypto::verify_proof(hub.room.admission_key, entry.challenge, *proof)) {
    if (!own_peer) note_failed_proof(hub, entry.address, now);
    return refuse(conn_id, entry, msg::kCodePwd, msg::kDetailPwd);
  }
  // The transport key travels sealed under a key derived from this connection's challenge. It must
  // be queued before the welcome, which is encrypted with the transport key and unreadable without
  // it.
  const Key wrap = crypto::derive_wrap_key(hub.room.admission_key, entry.challenge);
  auto sealed = crypto::encrypt(wrap, hub.room.transport_key);
  send_plain_to(entry.sender, msg::kKey, msg::key(sealed ? base64::encode(*sealed) : ""));
  entry.sender.send(OutMessage::admitted());

  // The own peer is the host even when a guest under the owner's nickname raced it in.
  const bool is_host = own_peer && nick == hub.room.owner_nick &&
                       std::none_of(hub.members.begin(), hub.members.end(),
                                    [](const Member& m) { return m.is_host; });
  hub.members.push_back(Member{conn_id, nick, entry.sender, is_host});
  // Numbering continues after the stored history: if its highest seq is 40, the join recorded
  // below becomes 41. Starting from zero would give new events numbers that are already in use.
  // Once last_seq has moved, a room that empties and fills again keeps its running count.
  if (hub.members.size() == 1 && hub.last_seq == 0) {
    for (const auto& e : hub.room.history) hub.last_seq = std::max(hub.last_seq, e.seq);
  }
  // Sent before the join is recorded, so the history in the welcome does not contain the
  // newcomer's own join; the roster in it does include the newcomer, already added above.
  send_welcome(hub, hub.members.back());

  broadcast_plain(hub, msg::kPresence, msg::presence("join", roster_member(hub.members.back())),
                  &conn_id);
  record_and_broadcast(hub, msg::kSys, "",
                       json::Object{{"nick", json::Value(nick)}, {"type", json::Value("join")}},
                       &conn_id);
  debug_log("huddle 成员加入 " + conn_id + " " + nick);
}

// Applies one event to the hub and returns true when the room has ended, through CloseRoom, Stop
// or the host's departure. After that the hub has no members, pending connections or transfers
// left.
bool handle_event(HubState& hub, HubEvent event) {
  return std::visit(
      [&](auto& e) -> bool {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, HubEvent::Opened>) {
          if (hub.pending.contains(e.conn_id)) return false;
          // Over the limit, the new connection is closed and no entry is made; those already
          // waiting keep their places.
          if (hub.pending.size() >= kMaxPending) {
            e.sender.send(OutMessage::close());
            return false;
          }
          hub.pending.emplace(e.conn_id,
                              PendingConn{std::move(e.challenge), std::move(e.sender),
                                          std::move(e.remote), hub.clock(), std::move(e.address)});
          return false;
        } else if constexpr (std::is_same_v<E, HubEvent::Text>) {
          auto kind = wire::decode_frame(e.text);
          // A frame that cannot be decoded is dropped, and the connection stays open.
          if (!kind) {
            debug_log("huddle 帧解析失败(" + e.conn_id + "): " + kind.error());
            return false;
          }
          if (*kind == msg::kBye) return member_left(hub, e.conn_id);
          if (*kind == msg::kJoin) {
            handle_join(hub, e.conn_id, e.text);
            return false;
          }
          // Apart from kBye and kJoin, text is handled only for members, so whatever a waiting
          // connection sends before its join is ignored.
          if (find_member(hub, e.conn_id)) dispatch_content(hub, e.conn_id, *kind, e.text);
          return false;
        } else if constexpr (std::is_same_v<E, HubEvent::Binary>) {
          receive_upload_chunk(hub, e.conn_id, e.bytes);
          // The byte count is given back after the chunk has been handled, and before the buffer
          // is moved into recycle, since the size is read from it.
          if (e.queued_bytes) *e.queued_bytes -= e.bytes.size();
          wire::recycle(std::move(e.bytes));
          return false;
        } else if constexpr (std::is_same_v<E, HubEvent::Closed>) {
          // A connection that never joined was not announced, so its end is not announced either.
          if (hub.pending.erase(e.conn_id) > 0) return false;
          return member_left(hub, e.conn_id);
        } else if constexpr (std::is_same_v<E, HubEvent::CloseRoom>) {
          broadcast_plain(hub, msg::kRoomClosed, json::Value(json::Object{}), nullptr);
          // Uploads and the chat log are closed before the room's directory is deleted below.
          shutdown(hub);
          if (hub.room.app) {
            auto deleted = store::delete_room(*hub.room.app, hub.room.huddle_no);
            if (!deleted) debug_log("huddle 删除群目录失败: " + deleted.error());
          }
          return true;
        } else if constexpr (std::is_same_v<E, HubEvent::WelcomeHost>) {
          const auto host = std::find_if(hub.members.begin(), hub.members.end(),
                                         [](const Member& m) { return m.is_host; });
          if (host != hub.members.end()) send_welcome(hub, *host);
          return false;
        } else if constexpr (std::is_same_v<E, HubEvent::Stop>) {
          broadcast_plain(hub, msg::kRoomClosed, json::Value(json::Object{}), nullptr);
          shutdown(hub);
          return true;
        } else {
          // Makes the build fail when an event type is added without a branch of its own.
          static_assert(std::is_same_v<E, HubEvent::SetJoinGate>);
          // Affects later joins only; present members stay and are told of the new state.
          hub.join_gate = e.open;
          broadcast_plain(hub, msg::kJoinGate, msg::join_gate(e.open), nullptr);
          return false;
        }
      },
      event.value);
}

// Handles one content frame of a member: decode, drop replays, then act by kind. Kinds without a
// branch are ignored. Most mistakes are answered with an error that leaves the connection open,
// unlike the refusals during a join.
void dispatch_content(HubState& hub, const std::string& conn_id, const std::string& kind,
                      std::string_view frame) {
  Result<wire::DecodedFrame> decoded = fail(std::string());
  if (frame.find(R"("d")") != std::string_view::npos) {
    decoded = wire::decode_content_frame(hub.room.transport_key, frame);
    if (!decoded) {
      debug_log("huddle 内容型帧解密失败(" + conn_id + "): " + decoded.error());
      if (const auto* sender = sender_for(hub, conn_id)) {
        send_plain_to(*sender, msg::kError, msg::error(msg::kCodeIo, msg::kDetailUndecodable));
      }
      return;
    }
  } else {
    decoded = wire::decode_content_frame(std::nullopt, frame);
    if (!decoded) return;
  }
  Member* member = find_member(hub, conn_id);
  if (!member) return;
  // Checked after decoding, so a frame that fails to decrypt does not mark its nonce as seen.
  if (decoded->nonce && !hub.seen_frames.first_sight(*decoded->nonce)) {
    debug_log("huddle 重放的内容型帧已丢弃(" + conn_id + "): " + kind);
    return;
  }
  const json::Value& body = decoded->body;
  const Sender<OutMessage> sender = member->sender;
  auto reply_error = [&](std::string_view detail) {
    send_plain_to(sender, msg::kError, msg::error(msg::kCodeIo, detail));
  };

  if (kind == msg::kChatSend) {
    const std::string text = msg::text_field(body, "text");
    // Only the test ignores the surrounding white space; the text is recorded as it was sent,
    // whereas a card's url is trimmed.
    if (is_blank(text)) return;
    record_and_broadcast(hub, msg::kChat, member->nick, json::Object{{"text", json::Value(text)}},
                         nullptr);
  } else if (kind == msg::kCardSend) {
    const std::string url(trim_white_space(msg::text_field(body, "url")));
    if (url.empty()) return;
    record_and_broadcast(hub, msg::kCard, member->nick,
                         json::Object{{"title", json::Value(msg::text_field(body, "title"))},
                                      {"url", json::Value(url)}},
                         nullptr);
  } else if (kind == msg::kRenameSet) {
    if (!member->is_host) return reply_error(msg::kDetailRenameNotHost);
    const std::string name(trim_white_space(msg::text_field(body, "name")));
    if (name.empty()) return reply_error(msg::kDetailRenameEmpty);
    if (name == hub.room.name) return;
    // Stores the new name and keeps the previous one for the event below. A failed save is only
    // logged, so the running room uses the new name regardless.
    const std::string old = std::exchange(hub.room.name, name);
    if (hub.room.app) {
      auto saved = store::save_room_meta(*hub.room.app, hub.room.huddle_no, name);
      if (!saved) debug_log("huddle 群名写盘失败: " + saved.error());
    }
    // Sent in addition to the event below: this frame tells present members the new name, while
    // the event puts the change into the history.
    broadcast_plain(hub, msg::kGroupRenamed, msg::group_renamed(name), nullptr);
    record_and_broadcast(hub, msg::kSys, "",
                         json::Object{{"name", json::Value(name)},
                                      {"old", json::Value(old)},
                                      {"type", json::Value("renamed")}},
                         nullptr);
  } else if (kind == msg::kHistoryReq) {
    // Without a usable beforeSeq, the request has no upper bound.
    const json::Value* before = body.find("beforeSeq");
    send_history(
        hub, sender,
        before && before->is_u64() ? std::optional<std::uint64_t>(before->as_u64()) : std::nullopt);
  } else if (kind == msg::kTransferReq) {
    if (!member->is_host) return reply_error(msg::kDetailTransferNotHost);
    const std::string target_id = msg::text_field(body, "targetConnId");
    const Member* target = nullptr;
    for (const Member& m : hub.members) {
      // The target must be in the room and not be the host. The hub only relays the request and
      // later the answer; neither changes is_host here.
      if (m.conn_id == target_id && !m.is_host) {
        target = &m;
        break;
      }
    }
    if (!target) return reply_error(msg::kDetailTargetGone);
    kes::ignore(send_content_to(hub, target->sender, msg::kTransferReq,
                                msg::transfer_req(member->nick, target->conn_id)),
                "a member whose connection is gone has left the room");
  } else if (kind == msg::kTransferAns) {
    for (const Member& m : hub.members) {
      if (!m.is_host) continue;
      kes::ignore(send_content_to(hub, m.sender, msg::kTransferAns,
                                  msg::transfer_ans(msg::bool_field(body, "accept"), member->nick)),
                  "a member whose connection is gone has left the room");
      break;
    }
  } else if (kind == msg::kUploadStart || kind == msg::kUploadResume) {
    handle_upload_request(hub, conn_id, sender, kind, body);
  } else if (kind == msg::kDownloadStart) {
    handle_download_start(hub, conn_id, sender, body);
  } else if (kind == msg::kCancelUpload) {
    cancel_upload(hub, conn_id, msg::text_field(body, "transferId"));
  } else if (kind == msg::kDownloadCancel) {
    cancel_download(hub, conn_id, msg::text_field(body, "fileId"));
  }
}

}  // namespace kes::mod_huddle::hub
