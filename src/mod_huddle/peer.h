// A member's link to a room's hub: dials it (ws:// or wss://, or through "relay:<url>"), proves
// the room password, takes the room key and then relays frames both ways; what arrives reaches
// the huddle window as huddle://event. One task per peer; it ends when every sender of its
// outbound queue is gone or the connection ends, and never reconnects.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/json.h"
#include "mod_huddle/channel.h"
#include "mod_huddle/crypto.h"
#include "util/guarded.h"

namespace kes::mod_huddle {
struct HuddleState;
}

namespace kes::mod_huddle {

struct OutboundFrame {
  enum class Type { Text, Binary };
  Type type = Type::Text;
  std::string text;
  Bytes bytes;
  // An upload's count of its bytes still queued, lowered once the frame is written.
  std::shared_ptr<std::atomic<std::size_t>> queued_bytes;
};

struct PeerShared {
  HuddleState* app = nullptr;
  // Transfers waiting for their acknowledgements and chunks (filled by the file transfers).
  Guarded<std::map<std::string, Sender<json::Value>>> uploads;
  Guarded<std::map<std::string, Sender<Bytes>>> downloads;
  Guarded<std::optional<Key>> transport_key;
  // Chunk bytes handed to downloads and not yet written: the connection stops reading while
  // this is high, so a slow disk does not fill memory.
  std::atomic<std::size_t> queued_chunk_bytes{0};
};

struct PeerHandle {
  Sender<OutboundFrame> outbound;
  std::shared_ptr<PeerShared> shared;
};

struct PeerCredential {
  std::variant<std::string, Key> value;  // the password, or the stored admission key
  static PeerCredential password(std::string text) { return {std::move(text)}; }
  static PeerCredential admission_key(const Key& key) { return {key}; }
};

namespace peer {

// `own_endpoint`, when given, receives the connection's local address before "join" goes out
// (the owner's own peer; its hub recognises the host by it).
PeerHandle spawn_peer(HuddleState& state, std::string address, std::string huddle_no,
                      std::string nick, PeerCredential credential,
                      std::shared_ptr<Guarded<std::string>> own_endpoint = nullptr);
std::optional<Key> transport_key(PeerShared& shared);

void send_plain(const Sender<OutboundFrame>& outbound, std::string_view kind,
                const json::Value& body);
// "传输钥未就绪" before the welcome; a closed queue swallows the frame.
Result<void> send_content(const PeerHandle& peer, std::string_view kind, const json::Value& body);
void send_binary(const Sender<OutboundFrame>& outbound, Bytes frame);

// File transfers. An upload announces the file, waits for the hub's acknowledgement and sends it
// chunk by chunk; "upload-done" or "upload-error" tells the window how it ended. RemoveAfter::Yes
// deletes the local file when the upload ends either way (or at once when it cannot start).
enum class RemoveAfter { No, Yes };
// The transferId; "空文件无法上传", "huddle_io" or the system's text when it cannot start.
Result<std::string> start_upload(const PeerHandle& peer, const std::filesystem::path& path,
                                 std::string name, std::string msg,
                                 RemoveAfter remove_after = RemoveAfter::No);
// Fetches a stored file into `dest_dir` under `final_name` (else `name`) made unique there;
// "download-done" or "download-error" tells the window. "文件名无效" for a fileId or name that
// is no file name, "该文件正在下载" while another download of the fileId runs.
Result<void> start_download(const PeerHandle& peer, std::string file_id, std::string name,
                            std::uint64_t size, std::string sha256, std::filesystem::path dest_dir,
                            std::optional<std::string> final_name = std::nullopt);
// `name` when the folder has no entry of that name, else "stem (n).ext" for the first free n.
std::string unique_file_name(const std::filesystem::path& folder, std::string_view name);

// The URL a peer dials for an address ("relay:<base>" dials "<base>/r/<no>").
std::string dial_url(std::string_view address, std::string_view huddle_no);

// Emits a huddle://event to the window app-huddle (through the installed sink, if any).
void emit_event(json::Value payload);
// Tests and tools catch the peers' window events here; empty restores the event to app-huddle.
void set_event_sink(std::function<void(json::Value)> sink);

}  // namespace peer
}  // namespace kes::mod_huddle
