// Huddle records: the room file, the group list, the shared-file index, and the values of hub
// frames and huddle replies. Also the room file's sealed secrets and the rule that keeps a stored
// file inside its room folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "db/db.h"
#include "json/json.h"
#include "sealer/sealer.h"

namespace kes::records {

// room.json. In memory `admissionKey` and `password` are always the plain values; the file holds
// them sealed (see room_file_text / read_room_file).
struct GroupMeta {
  std::string huddleNo;
  std::string kind;  // "perm" or "temp"
  std::string name;
  std::string nick;
  std::int64_t createdAt = 0;
  std::string saltA;         // Base64 of 16 bytes
  std::string admissionKey;  // Base64 of 32 bytes
  std::string password;

  static constexpr std::string_view json_name = "GroupMeta";
  static constexpr auto json_fields() {
    using json::field, json::Read;
    return std::tuple{field("huddleNo", &GroupMeta::huddleNo),
                      field("kind", &GroupMeta::kind),
                      field("name", &GroupMeta::name),
                      field("nick", &GroupMeta::nick),
                      field("createdAt", &GroupMeta::createdAt),
                      field("saltA", &GroupMeta::saltA),
                      field("admissionKey", &GroupMeta::admissionKey),
                      field("password", &GroupMeta::password, Read::Default)};
  }
};

struct GroupSummary {
  std::string huddleNo;
  std::string name;
  std::string nick;
  std::int64_t createdAt = 0;
  bool isOwner = false;
  bool corrupt = false;

  static constexpr std::string_view json_name = "GroupSummary";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{
        field("huddleNo", &GroupSummary::huddleNo), field("name", &GroupSummary::name),
        field("nick", &GroupSummary::nick),         field("createdAt", &GroupSummary::createdAt),
        field("isOwner", &GroupSummary::isOwner),   field("corrupt", &GroupSummary::corrupt)};
  }
};

// Inside the welcome frame as an in-memory value; inside meta.json written directly.
struct FileItem {
  std::string fileId;
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
  std::string sender;
  std::int64_t createdAt = 0;

  static constexpr std::string_view json_name = "FileItem";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("fileId", &FileItem::fileId), field("name", &FileItem::name),
                      field("size", &FileItem::size),     field("sha256", &FileItem::sha256),
                      field("sender", &FileItem::sender), field("createdAt", &FileItem::createdAt)};
  }
};

struct FileRecord {
  FileItem item;
  std::string disk;  // a plain name inside the room's files folder (plain_file_name)

  static constexpr std::string_view json_name = "FileRecord";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("item", &FileRecord::item), field("disk", &FileRecord::disk)};
  }
};

struct RosterMember {
  std::string connId;
  std::string nick;
  bool isHost = false;

  static constexpr std::string_view json_name = "RosterMember";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("connId", &RosterMember::connId), field("nick", &RosterMember::nick),
                      field("isHost", &RosterMember::isHost)};
  }
};

struct ChatEvent {
  std::uint64_t seq = 0;
  std::string kind;  // "chat", "card", "file", "img" or "sys"
  std::string sender;
  std::int64_t createdAt = 0;
  json::Value payload;

  static constexpr std::string_view json_name = "ChatEvent";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("seq", &ChatEvent::seq), field("kind", &ChatEvent::kind),
                      field("sender", &ChatEvent::sender),
                      field("createdAt", &ChatEvent::createdAt),
                      field("payload", &ChatEvent::payload)};
  }
};

struct ProbeHit {
  std::string huddleNo;
  std::string name;
  std::string nick;
  std::optional<std::string> addr;  // "<host>:<port>"

  static constexpr std::string_view json_name = "ProbeHit";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("huddleNo", &ProbeHit::huddleNo), field("name", &ProbeHit::name),
                      field("nick", &ProbeHit::nick), field("addr", &ProbeHit::addr)};
  }
};

struct HuddleFileData {
  std::string name;
  std::uint64_t size = 0;
  std::string mime;
  std::string dataBase64;

  static constexpr std::string_view json_name = "HuddleFileData";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("name", &HuddleFileData::name), field("size", &HuddleFileData::size),
                      field("mime", &HuddleFileData::mime),
                      field("dataBase64", &HuddleFileData::dataBase64)};
  }
};

// Exactly eight ASCII digits.
bool is_group_no(std::string_view text);

// The name a shared file is stored under: only the final component of the name a peer sent
// (after the last "/" or "\"), without NUL bytes; an empty result, "." and ".." become "file".
// A stored file therefore always lands inside its room's files folder.
std::string plain_file_name(std::string_view peer_name);
// Whether a name is already plain (what plain_file_name leaves unchanged).
bool is_plain_file_name(std::string_view name);

// room.json as indented text with `admissionKey` and `password` sealed.
Result<std::string> room_file_text(const GroupMeta& meta, const platform::Sealer& sealer);
// room.json with both values standing plain: the form the ownership-transfer package carries.
std::string room_file_text_unsealed(const GroupMeta& meta);
// Reads room.json for the room folder `huddle_no` and applies the validity rules: one GroupMeta
// and nothing after it, the same number, kind "perm" or "temp", saltA of 16 bytes, and the
// admission key (unsealed, or standing plain) of 32 bytes. The sealed values come back plain.
// Any failure means the room is corrupt; the text says why (for logs).
Result<GroupMeta> read_room_file(std::string_view text, std::string_view huddle_no,
                                 const platform::Sealer& sealer);

// joined.json: an array of GroupSummary, indented.
std::string group_list_file_text(const std::vector<GroupSummary>& groups);
Result<std::vector<GroupSummary>> read_group_list_file(std::string_view text);

// meta.json: an array of FileRecord, indented ("[]" when empty). Reading refuses an entry whose
// `disk` is not a plain name, so that an index never points outside its folder.
std::string file_index_text(const std::vector<FileRecord>& records);
Result<std::vector<FileRecord>> read_file_index(std::string_view text);

// A row of chat.db's events table selected as "seq, kind, sender, payload, created_at"; the
// payload column holds compact JSON text.
Result<ChatEvent> chat_event_from_row(const db::Statement& row);

}  // namespace kes::records
