// The huddle messages: kinds, error codes and texts, and one builder for each frame the hub sends.
// The bodies are JSON values; wire::encode_frame or wire::encode_content_frame turns them into
// frames.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "records/huddle.h"

namespace kes::mod_huddle::msg {

// Both hello and join carry this number, so each side tells the other which version it speaks.
inline constexpr int kVersion = 1;
inline constexpr std::size_t kMaxMembers = 16;
inline constexpr std::size_t kRecentEvents = 200;
// 64 KiB. The package code has its own constant of the same size, and changing one leaves the
// other as it is.
inline constexpr std::size_t kChunkSize = 65536;

// Member to hub.
inline constexpr std::string_view kJoin = "join";
inline constexpr std::string_view kBye = "bye";
// A member's outgoing message has this kind, while the recorded event has the kind "chat"; the two
// strings are not interchangeable.
inline constexpr std::string_view kChatSend = "chat-send";
inline constexpr std::string_view kCardSend = "card-send";
inline constexpr std::string_view kRenameSet = "rename-set";
// The body builder transfer_req is declared among the hub's frame bodies, so consider both
// directions before changing this kind or its answer.
inline constexpr std::string_view kTransferReq = "transfer-req";
inline constexpr std::string_view kTransferAns = "transfer-ans";
inline constexpr std::string_view kUploadStart = "upload-start";
inline constexpr std::string_view kUploadResume = "upload-resume";
inline constexpr std::string_view kDownloadStart = "download-start";
inline constexpr std::string_view kHistoryReq = "history-req";
// The word order differs from "download-cancel" below. Both are wire strings and have to be
// matched exactly as spelled.
inline constexpr std::string_view kCancelUpload = "cancel-upload";
inline constexpr std::string_view kDownloadCancel = "download-cancel";

// Hub to member.
inline constexpr std::string_view kHello = "hello";
inline constexpr std::string_view kKey = "key";
inline constexpr std::string_view kWelcome = "welcome";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kPresence = "presence";
inline constexpr std::string_view kRoomClosed = "room-closed";
inline constexpr std::string_view kJoinGate = "join-gate";
inline constexpr std::string_view kGroupRenamed = "group-renamed";
inline constexpr std::string_view kHistory = "history";
inline constexpr std::string_view kUploadAck = "upload-ack";

// Recorded event kinds.
inline constexpr std::string_view kChat = "chat";
inline constexpr std::string_view kCard = "card";
inline constexpr std::string_view kSys = "sys";

// Window events of the peer.
inline constexpr std::string_view kConnUp = "conn-up";
inline constexpr std::string_view kConnDown = "conn-down";

// Error codes.
inline constexpr std::string_view kCodeIo = "huddle_io";
// pack_room reports the same text for a room without a folder, so the two spellings have to stay
// equal.
inline constexpr std::string_view kCodeDataMissing = "huddle_data_missing";
inline constexpr std::string_view kCodeDataCorrupt = "huddle_data_corrupt";
inline constexpr std::string_view kCodeConn = "huddle_conn";
inline constexpr std::string_view kCodeTimeout = "huddle_timeout";
inline constexpr std::string_view kCodeVer = "huddle_ver";
inline constexpr std::string_view kCodePwd = "huddle_pwd";
inline constexpr std::string_view kCodeFull = "huddle_full";
inline constexpr std::string_view kCodeJoinGate = "huddle_join_gate";

// Details of the hub's error frames.
inline constexpr std::string_view kDetailJoinGate = "群主已停止加入";
inline constexpr std::string_view kDetailVer = "协议版本不符";
inline constexpr std::string_view kDetailRoomMismatch = "群不匹配";
inline constexpr std::string_view kDetailFull = "群已满";
inline constexpr std::string_view kDetailPwd = "口令错误";
inline constexpr std::string_view kDetailWrapKey = "会话钥派生失败";
inline constexpr std::string_view kDetailUndecodable = "帧解密失败";
// In English, from here on: only the owner may rename, the room name must not be empty, only the
// owner may start a transfer, the target member is not online.
inline constexpr std::string_view kDetailRenameNotHost = "仅群主可改名";
inline constexpr std::string_view kDetailRenameEmpty = "群名不能为空";
inline constexpr std::string_view kDetailTransferNotHost = "仅群主可发起转让";
inline constexpr std::string_view kDetailTargetGone = "目标成员不在线";

// Field readers of received bodies: a missing member or one of another type reads as empty.
std::string text_field(const json::Value& body, std::string_view key);
// A caller that must tell an absent flag from a false one has to look the key up itself.
bool bool_field(const json::Value& body, std::string_view key);

// Hub frame bodies.
json::Value hello(std::string_view salt_a, std::string_view challenge_b64);
// The text is passed through unchanged, so the caller has to seal and base64-encode it first.
json::Value key(std::string_view sealed_b64);
json::Value error(std::string_view code, std::string_view detail);
// join_kind is copied into the body without being checked against any list.
json::Value presence(std::string_view join_kind, const records::RosterMember& member);
// True means that joining is open, the same sense as Welcome::join_gate.
json::Value join_gate(bool open);
json::Value group_renamed(std::string_view name);
// The sender is given by nick but the target by connection id. Both parameters have the same type,
// so swapping them still compiles.
json::Value transfer_req(std::string_view from_nick, std::string_view target_conn_id);
// The nick is sent with a refusal as well as with an acceptance.
json::Value transfer_ans(bool accept, std::string_view target_nick);
json::Value history(const std::vector<records::ChatEvent>& events, bool done);
json::Value chat_event(const records::ChatEvent& event);

// Holds its own copies of the room's data, so the body can be built after the sources have
// changed.
struct Welcome {
  std::string huddle_no;
  std::string name;
  // Sent even when left unset, in which case the receiver sees 0.
  std::int64_t created_at = 0;
  bool is_host = false;
  std::string nick;
  std::vector<records::RosterMember> roster;
  std::vector<records::FileItem> files;
  std::vector<records::ChatEvent> history;
  // Open unless the caller says otherwise, so a closed room has to set this explicitly.
  bool join_gate = true;
  // The receiver's own connection id, which it can compare with the targetConnId of a transfer
  // request.
  std::string self_conn_id;
};
json::Value welcome(const Welcome& welcome);

// Member frame bodies.
json::Value join(std::string_view huddle_no, std::string_view nick, std::string_view proof_b64);

}  // namespace kes::mod_huddle::msg
