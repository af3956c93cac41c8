// The hub's state and the handlers that its run loop calls one event at a time (admission,
// session, content, delivery). Only the hub's task touches a HubState; no lock of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "json/json.h"
#include "mod_huddle/crypto.h"
#include "mod_huddle/hub.h"
#include "mod_huddle/hub/chat_log.h"
#include "mod_huddle/wire.h"
#include "records/huddle.h"
#include "util/guarded.h"
#include "util/unique_fd.h"

namespace kes::mod_huddle {

struct HuddleState;

using Clock = std::chrono::steady_clock;

// The facts of a hosted room, fixed when hosting starts (a rename changes the hub's copy only).
struct RoomContext {
  HuddleState* app = nullptr;
  std::string huddle_no;
  std::string name;
  std::string owner_nick;
  std::string salt;  // saltA as stored
  std::vector<records::ChatEvent> history;
  ChatStore chat_store;
  std::int64_t created_at = 0;
  Key admission_key{};
  Key transport_key{};
  // The own peer's local address ("ip:port"), published before it joins: the host is recognised
  // by its connection, not by its nickname alone.
  std::shared_ptr<Guarded<std::string>> own_endpoint;
};

namespace hub {

// Connections that have not been admitted yet are counted per source address, so that one
// address cannot take the door from the others: past kMaxUnadmittedPerAddress a new connection
// from it is closed at once, and every connection is closed when it has not been admitted within
// kAdmissionLimit of its accept. kMaxUnadmitted bounds them all together.
inline constexpr std::size_t kMaxUnadmittedPerAddress = 8;
inline constexpr std::size_t kMaxUnadmitted = 128;
inline constexpr auto kAdmissionLimit = std::chrono::seconds(10);
inline constexpr std::size_t kMaxPending = kMaxUnadmitted;
inline constexpr auto kPendingDeadline = kAdmissionLimit;
// Wrong proofs are counted per source address: after kMaxFailedProofs of them within the window
// that address is refused until the window has passed.
inline constexpr std::size_t kMaxFailedProofs = 5;
inline constexpr auto kFailedProofWindow = std::chrono::seconds(60);

// The unadmitted connections of one hub by source address, shared by its listener and its
// connection tasks (locked: they run on strands of their own).
class AdmissionGate {
 public:
  // False when `address` (or the hub) already holds its most unadmitted connections.
  bool enter(const std::string& address);
  void leave(const std::string& address);
  std::size_t held(const std::string& address);

 private:
  std::mutex mutex_;
  std::map<std::string, std::size_t> by_address_;
  std::size_t total_ = 0;
};

struct Member {
  std::string conn_id;
  std::string nick;
  Sender<OutMessage> sender;
  bool is_host = false;
};

// An upload in progress: chunks of `conn_id` are appended to `part_path` until `size` is reached;
// the digest follows every byte appended, so the finished file needs no second read.
struct HubUpload {
  std::string conn_id;
  std::string transfer_id;
  std::string name;
  std::string sha256;
  std::string kind;  // "img" or "file"
  std::string nick;
  std::filesystem::path part_path;
  std::uint64_t size = 0;
  std::uint64_t received = 0;
  UniqueFd part;  // the partial file, open for appending while the upload lasts
  crypto::Sha256Stream digest;
  bool write_failed = false;  // the file on disk no longer matches the digest
};

// A download being served; setting `stop` ends its reader.
struct HubDownload {
  std::string conn_id;
  std::shared_ptr<std::atomic<bool>> stop;
};

struct PendingConn {
  Bytes challenge;
  Sender<OutMessage> sender;
  std::string remote;
  Clock::time_point opened_at;
  std::string address;  // the source ip, without the port
};

struct HubState {
  RoomContext room;
  std::vector<Member> members;
  std::deque<records::ChatEvent> recent;
  std::vector<records::FileRecord> files;
  std::optional<std::filesystem::path> files_dir;
  std::map<std::string, PendingConn> pending;
  std::map<std::string, HubUpload> uploads;      // by transferId
  std::map<std::string, HubDownload> downloads;  // by fileId
  std::uint64_t last_seq = 0;
  std::function<void()> stop_listener;
  bool join_gate = true;
  // By source address: times of its latest failed proofs, oldest first (at most
  // kMaxFailedProofs); an address whose failures have all aged out is dropped.
  std::map<std::string, std::deque<Clock::time_point>> failed_proofs;
  // The seal nonces of the members' content frames taken in this hosting: a frame sent again as
  // it was is dropped.
  wire::ReplayGuard seen_frames;
  std::function<Clock::time_point()> clock = [] { return Clock::now(); };
  // Appends to chat.db off the run loop; none without a chat log.
  std::shared_ptr<ChatLogQueue> chat_log;
};

HubState make_state(RoomContext room);
// The room's file area: opened when the hub starts, so that welcomes list the stored files, and
// again on first use when that failed.
Result<std::filesystem::path> open_file_area(HubState& hub);
// File transfers.
void handle_upload_request(HubState& hub, const std::string& conn_id,
                           const Sender<OutMessage>& sender, std::string_view kind,
                           const json::Value& body);
// Every binary frame of any connection comes here; only the uploader's chunks are opened.
void receive_upload_chunk(HubState& hub, const std::string& conn_id, ByteView frame);
void handle_download_start(HubState& hub, const std::string& conn_id,
                           const Sender<OutMessage>& sender, const json::Value& body);
// The reader of one download, on the blocking pool: chunks from `offset` queued on `sender`,
// never more than a few MiB of them waiting at once.
void serve_download(std::filesystem::path path, std::string file_id, std::uint64_t offset, Key key,
                    Sender<OutMessage> sender, std::shared_ptr<std::atomic<bool>> stop);
void cancel_upload(HubState& hub, const std::string& conn_id, const std::string& transfer_id);
void cancel_download(HubState& hub, const std::string& conn_id, const std::string& file_id);

// True when the hub must stop.
bool handle_event(HubState& hub, HubEvent event);
void handle_join(HubState& hub, const std::string& conn_id, std::string_view frame);
bool member_left(HubState& hub, const std::string& conn_id);
void dispatch_content(HubState& hub, const std::string& conn_id, const std::string& kind,
                      std::string_view frame);

records::RosterMember roster_member(const Member& member);
void queue_text(const Sender<OutMessage>& sender, std::string text);
void send_error(const Sender<OutMessage>& sender, std::string_view code, std::string_view detail);
void send_plain_to(const Sender<OutMessage>& sender, std::string_view kind,
                   const json::Value& body);
Result<void> send_content_to(const HubState& hub, const Sender<OutMessage>& sender,
                             std::string_view kind, const json::Value& body);
void broadcast_plain(const HubState& hub, std::string_view kind, const json::Value& body,
                     const std::string* excluded);
void record_and_broadcast(HubState& hub, std::string_view kind, std::string_view sender_name,
                          json::Value payload, const std::string* excluded);
void send_history(const HubState& hub, const Sender<OutMessage>& sender,
                  std::optional<std::uint64_t> before);
// The room as it stands (roster, files, recent history, gate) for one member.
void send_welcome(const HubState& hub, const Member& member);
const Sender<OutMessage>* sender_for(const HubState& hub, std::string_view conn_id);
// The periodic sweep: pending connections while nobody is in the room, and any pending
// connection that has not joined within kPendingDeadline of its hello.
void close_pending_if_empty(HubState& hub);
void close_overdue_pending(HubState& hub);
// Ends every connection, stops the listener and the download readers, and removes the partial
// files of the uploads in progress.
void shutdown(HubState& hub);
// Removes the partial files of the file area that no upload of this hosting writes (left by a
// hosting that ended without its shutdown).
void remove_stale_parts(HubState& hub);

}  // namespace hub
}  // namespace kes::mod_huddle
