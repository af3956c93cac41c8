// The bodies of the huddle commands that the huddle window calls. Each settles with a value or
// one failure text: a huddle code (registry.h) or a message shown as it stands. Every body runs on
// the caller's thread (a command task) and never waits for the network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/huddle.h"
#include "util/result.h"

namespace kes::app {
class AppState;
}

namespace kes::mod_huddle::cmd {

// Rooms.
Result<void> create(app::AppState& state, std::string_view name, std::string_view password,
                    std::string_view nick);
Result<void> join(app::AppState& state, std::string_view huddle_no, std::string_view password,
                  std::string_view nick, std::string_view addr);
Result<void> restore(app::AppState& state, std::string_view huddle_no, std::string_view nick);
std::vector<records::GroupSummary> list(app::AppState& state);
Result<void> leave(app::AppState& state, std::string_view huddle_no);
Result<void> remove(app::AppState& state, std::string_view huddle_no);

// Messages, password, join gate, relay exit.
Result<void> chat_send(app::AppState& state, std::string_view huddle_no, std::string_view text);
Result<void> card_send(app::AppState& state, std::string_view huddle_no, std::string_view url,
                       std::string_view title);
Result<void> rename(app::AppState& state, std::string_view huddle_no, std::string_view name);
Result<std::string> password(app::AppState& state, std::string_view huddle_no);
Result<void> join_gate(app::AppState& state, std::string_view huddle_no, bool open);
Result<void> relay_start(app::AppState& state, std::string_view huddle_no,
                         std::string_view relay_addr);
Result<void> relay_stop(app::AppState& state, std::string_view huddle_no);

// Pictures and files.
Result<std::string> img_send(app::AppState& state, std::string_view huddle_no,
                             std::string_view data_base64, std::string_view name);
Result<std::string> upload(app::AppState& state, std::string_view huddle_no, std::string_view path,
                           std::string_view name, std::string_view msg);
Result<void> download(app::AppState& state, std::string_view huddle_no, std::string_view file_id,
                      std::string_view name, std::uint64_t size, std::string_view sha256,
                      std::string_view dest);
Result<std::optional<records::HuddleFileData>> file_data(app::AppState& state,
                                                         std::string_view huddle_no,
                                                         std::string_view file_id,
                                                         std::string_view name);
// Files above this size are not read for a preview ("文件过大，无法预览").
inline constexpr std::uint64_t kMaxPreviewBytes = 32ull << 20;
// The MIME type of a name's extension (png, jpg, jpeg, gif, webp, svg; else octet-stream).
std::string mime_for_name(std::string_view name);
// The base of a pasted image's name: the text after its last "/".
std::string_view name_base(std::string_view name);

// Ownership hand-over.
Result<void> transfer_offer(app::AppState& state, std::string_view huddle_no,
                            std::string_view target_conn_id);
Result<void> transfer_reply(app::AppState& state, std::string_view huddle_no, bool accept);
Result<std::string> transfer_pack(app::AppState& state, std::string_view huddle_no);
Result<void> transfer_apply(app::AppState& state, std::string_view huddle_no,
                            std::string_view file_id, std::string_view nick);

// The trimmed text is four ASCII digits.
bool is_room_password(std::string_view trimmed);

}  // namespace kes::mod_huddle::cmd
