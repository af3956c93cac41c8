/*
 * Reads and writes the room file, group list and shared-file index as JSON text, and turns chat
 * rows into events. The room's secrets are sealed on a copy when written and opened again when
 * read, so callers hold plain values. Peer file names are cut to a bare name, and the index reader
 * uses that same cut as its test.
 */
#include "records/huddle.h"

#include <algorithm>

#include "records/row.h"
#include "util/base64.h"

namespace kes::records {
namespace {

// A value of the room file that may stand sealed or (from an older write or a transfer package)
// plain.
Result<std::string> open_value(const std::string& stored, const platform::Sealer& sealer,
                               std::string_view key) {
  if (!platform::Sealer::is_sealed_text(stored)) return stored;
  auto plain = sealer.unseal_text(stored);
  if (!plain) return fail(std::string(key) + ": " + plain.error());
  return plain;
}

// Measures the decoded bytes, not the text: 16 bytes take 24 characters of padded Base64.
// Undecodable text and a wrong length give the same failure, which names the key but not its
// value.
Result<void> expect_decoded_size(const std::string& text, std::size_t size, std::string_view key) {
  auto bytes = base64::decode(text);
  if (!bytes || bytes->size() != size) {
    return fail(std::string(key) + " does not hold " + std::to_string(size) + " bytes");
  }
  return {};
}

}  // namespace

bool is_group_no(std::string_view text) {
  return text.size() == 8 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string plain_file_name(std::string_view peer_name) {
  const std::size_t cut = peer_name.find_last_of("/\\");
  if (cut != std::string_view::npos) peer_name.remove_prefix(cut + 1);
  std::string name;
  name.reserve(peer_name.size());
  for (char c : peer_name) {
    if (c != '\0') name.push_back(c);
  }
  // Checked after the NUL bytes are gone, since dropping them can produce these names: ".\0."
  // turns into "..". A name ending in a separator, such as "docs/", is empty by now.
  if (name.empty() || name == "." || name == "..") return "file";
  return name;
}

bool is_plain_file_name(std::string_view name) {
  // An empty name is not plain, because it would become "file".
  return plain_file_name(name) == name;
}

Result<std::string> room_file_text(const GroupMeta& meta, const platform::Sealer& sealer) {
  // Sealing works on a copy, so the caller's record keeps its plain values. If either seal fails
  // no text is returned, rather than one with a plain secret.
  GroupMeta stored = meta;
  auto key = sealer.seal_text(meta.admissionKey);
  if (!key) return fail(std::move(key).error());
  auto password = sealer.seal_text(meta.password);
  if (!password) return fail(std::move(password).error());
  stored.admissionKey = std::move(*key);
  stored.password = std::move(*password);
  return json::try_write(stored, json::Layout::Pretty);
}

std::string room_file_text_unsealed(const GroupMeta& meta) {
  return json::write(meta, json::Layout::Pretty);
}

Result<GroupMeta> read_room_file(std::string_view text, std::string_view huddle_no,
                                 const platform::Sealer& sealer) {
  auto meta = json::read_text<GroupMeta>(text);
  if (!meta) return meta;
  if (meta->huddleNo != huddle_no) return fail("huddleNo differs from the room folder");
  if (meta->kind != "perm" && meta->kind != "temp") return fail("unknown room kind");
  KES_TRY(expect_decoded_size(meta->saltA, 16, "saltA"));
  auto key = open_value(meta->admissionKey, sealer, "admissionKey");
  if (!key) return fail(std::move(key).error());
  // The size is checked on the opened value, as sealed text says nothing about the key's length.
  // The password has no such check and may be empty.
  KES_TRY(expect_decoded_size(*key, 32, "admissionKey"));
  auto password = open_value(meta->password, sealer, "password");
  if (!password) return fail(std::move(password).error());
  meta->admissionKey = std::move(*key);
  meta->password = std::move(*password);
  return meta;
}

std::string group_list_file_text(const std::vector<GroupSummary>& groups) {
  return json::write(groups, json::Layout::Pretty);
}

Result<std::vector<GroupSummary>> read_group_list_file(std::string_view text) {
  return json::read_text<std::vector<GroupSummary>>(text);
}

std::string file_index_text(const std::vector<FileRecord>& records) {
  return json::write(records, json::Layout::Pretty);
}

Result<std::vector<FileRecord>> read_file_index(std::string_view text) {
  auto records = json::read_text<std::vector<FileRecord>>(text);
  if (!records) return records;
  for (const FileRecord& record : *records) {
    // One bad name refuses the whole index, not just its entry.
    if (!is_plain_file_name(record.disk)) {
      return fail(json::invalid_value(json::Value(record.disk), "a plain file name"));
    }
  }
  return records;
}

Result<ChatEvent> chat_event_from_row(const db::Statement& row) {
  ChatEvent event;
  std::int64_t seq = 0;
  std::string payload;
  // The order follows the select, where payload comes before created_at, unlike the members of
  // ChatEvent.
  KES_TRY(read_columns(row, seq, event.kind, event.sender, payload, event.createdAt));
  // Checked before the cast, which would turn -1 into 18446744073709551615.
  if (seq < 0) return fail(json::invalid_value(json::Value(seq), "u64"));
  event.seq = static_cast<std::uint64_t>(seq);
  auto value = json::parse(payload);
  if (!value) return fail("payload: " + value.error());
  event.payload = std::move(*value);
  return event;
}

}  // namespace kes::records
