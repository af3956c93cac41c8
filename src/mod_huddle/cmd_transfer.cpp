// Handing a room over: the offer and the answer travel through the hub; the owner packs the room
// folder and shares it as a file, the new owner unpacks it into place and hosts the room.
#include <chrono>
#include <system_error>

#include "app/app_state.h"
#include "data/data.h"
#include "logger/logger.h"
#include "mod_huddle/cmd_internal.h"
#include "mod_huddle/commands.h"
#include "mod_huddle/files.h"
#include "mod_huddle/hosting.h"
#include "mod_huddle/messages.h"
#include "mod_huddle/package.h"
#include "mod_huddle/registry.h"
#include "mod_huddle/store.h"
#include "util/clock.h"

namespace kes::mod_huddle::cmd {
namespace fs = std::filesystem;
namespace {

// The link itself is examined and not its target, so a dangling link counts as present. A path
// that cannot be examined counts as absent.
bool exists_at(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// The package and the staging folder hold the room's secrets in plain form: whatever did not end
// up in the room folder goes.
void remove_quietly(const fs::path& path) {
  // The error is dropped so that a failed cleanup neither throws nor hides the failure the caller
  // is about to return.
  std::error_code ec;
  fs::remove_all(path, ec);
}

// The body goes out through the peer of the running session. Without one nothing is sent and the
// look-up's error comes back.
Result<void> send_to_room(app::AppState& state, std::string_view huddle_no, std::string_view kind,
                          json::Value body) {
  auto peer = session_of(state, huddle_no);
  if (!peer) return fail(std::move(peer).error());
  return peer::send_content(*peer, kind, body);
}

}  // namespace

Result<void> transfer_offer(app::AppState& state, std::string_view huddle_no,
                            std::string_view target_conn_id) {
  json::Object body;
  body.set("targetConnId", json::Value(target_conn_id));
  return send_to_room(state, huddle_no, msg::kTransferReq, json::Value(std::move(body)));
}

Result<void> transfer_reply(app::AppState& state, std::string_view huddle_no, bool accept) {
  json::Object body;
  body.set("accept", json::Value(accept));
  return send_to_room(state, huddle_no, msg::kTransferAns, json::Value(std::move(body)));
}

// Returns the name under which the package is shared. Until begin_upload succeeds the package
// belongs to this function, which deletes it on each failure; after that RemoveAfter::Yes leaves
// the deletion to the upload.
Result<std::string> transfer_pack(app::AppState& state, std::string_view huddle_no) {
  auto package = pack_room(state, huddle_no);
  if (!package) return fail(std::move(package).error());
  std::string name = package->filename().string();
  if (name.empty()) name = "transfer.zip";
  auto peer = session_of(state, huddle_no);
  if (!peer) {
    remove_quietly(*package);
    return fail(std::move(peer).error());
  }
  auto started = begin_upload(*peer, *package, name, "file", RemoveAfter::Yes);
  if (!started) {
    remove_quietly(*package);
    return fail(std::move(started).error());
  }
  return name;
}

// Everything is unpacked and checked in a staging folder and then renamed into place, so the room
// folder never appears half filled.
Result<void> transfer_apply(app::AppState& state, std::string_view huddle_no,
                            std::string_view file_id, std::string_view nick) {
  if (!records::is_group_no(huddle_no)) return fail("invalid huddle no: " + std::string(huddle_no));
  // The id becomes part of a path below, so it must be a bare name that cannot lead out of the
  // cache folder.
  if (!records::is_plain_file_name(file_id)) return fail(std::string("文件标识无效"));
  if (store::room_exists(state, huddle_no))
    return fail(std::string("本机已存在该群号的数据，请先删除该群再接管"));
  auto cache = room_cache_dir(state, huddle_no);
  if (!cache) return fail(std::move(cache).error());
  const fs::path package = *cache / std::string(file_id);
  if (!exists_at(package)) return fail(std::string("群数据包尚未下载完成，请稍候再试"));
  auto data = data::versioned_data_dir(state);
  if (!data) return fail(std::move(data).error());
  // Staging lies under the data root, as the rooms do, because a rename does not work across file
  // systems. The time in the name gives a later attempt a folder of its own.
  const fs::path staging = *data / "huddle" / "transfer-in" /
                           (std::string(huddle_no) + "_" + std::to_string(clock::now_secs()));
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return fail(ec.message());
  auto unpacked = unzip_package(package, staging);
  if (!unpacked) {
    remove_quietly(staging);
    return fail(std::move(unpacked).error());
  }
  // Only presence is checked here; the contents are not read.
  for (std::string_view required : {"room.json", "transport.key", "chat.db"}) {
    if (!exists_at(staging / std::string(required))) {
      remove_quietly(staging);
      return fail("群数据包缺少 " + std::string(required) + "，无法接管");
    }
  }
  auto folder = room_path(state, huddle_no);
  if (!folder) {
    remove_quietly(staging);
    return fail(std::move(folder).error());
  }
  // A rename does not create missing parents, and a node that has never hosted may have no rooms
  // folder yet.
  fs::create_directories(folder->parent_path(), ec);
  if (ec) {
    remove_quietly(staging);
    return fail(ec.message());
  }
  // Taken after the slow unpacking and held until host_room returns, so no other start of this
  // number can slip in between the rename and the hosting.
  std::lock_guard starts(room_starts());
  // The page leaves the room before it takes it over; a guest entry still standing ends here.
  KES_TRY(end_registered(state, huddle_no));
  fs::rename(staging, *folder, ec);
  if (ec) {
    remove_quietly(staging);
    return fail("群数据落位失败: " + ec.message());
  }
  // Only now is the guest record dropped: had the rename failed, the room would still be listed as
  // joined.
  store::forget_joined(state, huddle_no);
  // Until this point the package stays in the cache, so a failed attempt can be repeated without
  // another download.
  remove_quietly(package);
  logger::log(logger::Level::Debug,
              "huddle 转让接管：" + std::string(huddle_no) + " 数据已落位，以群主身份启动");
  return host_room(state, std::string(huddle_no), std::string(nick));
}

}  // namespace kes::mod_huddle::cmd
