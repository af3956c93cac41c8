// The hub's side of shared files: uploads announced, their chunks appended to a partial file and
// the finished file checked, stored and announced; downloads served by readers on the blocking
// pool; cancels of both.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>

#include "logger/logger.h"
#include "mod_huddle/files.h"
#include "mod_huddle/hub/hub_state.h"
#include "mod_huddle/messages.h"
#include "mod_huddle/wire.h"
#include "runtime/runtime.h"
#include "util/clock.h"

namespace kes::mod_huddle::hub {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDetailBadFile = "文件参数无效";
constexpr std::string_view kDetailDigest = "文件校验不符，请重传";
constexpr std::string_view kDetailNoArea = "文件区不可用";
constexpr std::string_view kDetailNoFile = "文件不存在";
constexpr std::string_view kDetailNotStored = "文件保存失败";
// A reader waits while more than this of its chunks sit in the connection's queue.
constexpr std::size_t kDownloadWindow = 4 * 1024 * 1024;

void debug_log(std::string text) {
  logger::log(logger::Level::Debug, text);
}

std::string system_error_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Used for names that become part of a path below the file area: a transfer id turns into
// "<id>.part", and a record's disk name is appended directly. "a.b" passes, while "a/b", ".." and
// the empty string do not.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\:") == std::string_view::npos;
}

// A missing field and one that is not an unsigned integer both read as 0. For a size that leads to
// a refusal, for a download offset it means the start of the file.
std::uint64_t u64_field(const json::Value& body, std::string_view key) {
  const json::Value* v = body.find(key);
  return v && v->is_u64() ? v->as_u64() : 0;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Unlike send_error, this leaves the connection open, as a failed transfer does not end the
// membership.
void send_io_error(const Sender<OutMessage>& sender, std::string_view detail) {
  send_plain_to(sender, msg::kError, msg::error(msg::kCodeIo, detail));
}

// The offset tells the uploader how many bytes the hub has counted: 0 for a new upload, the
// received total for a resumed one.
json::Value ack_body(std::string_view transfer_id, std::uint64_t offset, std::string_view name,
                     std::uint64_t size, std::string_view sha256) {
  return json::Object{{"name", json::Value(name)},
                      {"offset", json::Value(offset)},
                      {"sha256", json::Value(sha256)},
                      {"size", json::Value(size)},
                      {"transferId", json::Value(transfer_id)}};
}

// Tells the uploader, when it is still connected, that its file was not stored.
void tell_uploader(const HubState& hub, const HubUpload& upload, std::string_view detail) {
  if (const auto* sender = sender_for(hub, upload.conn_id)) send_io_error(*sender, detail);
}

// Takes the upload by value because its entry in hub.uploads is already gone. Every failure
// removes the partial file and informs the uploader; only a stored file is recorded and announced
// to the room.
void complete_upload(HubState& hub, HubUpload upload) {
  upload.part.reset();
  // The digest is computed from the chunks in memory, not from what reached the disk, so it can
  // match although a write failed. The flag is therefore checked as well.
  if (upload.write_failed || upload.digest.finish_hex() != upload.sha256) {
    remove_quietly(upload.part_path);
    return tell_uploader(hub, upload, kDetailDigest);
  }
  auto dir = open_file_area(hub);
  if (!dir) {
    remove_quietly(upload.part_path);
    return tell_uploader(hub, upload, kDetailNotStored);
  }
  const std::string disk = files::unique_disk_name(*dir, upload.name);
  std::error_code ec;
  // The partial file was created in this same directory, so the rename moves no data and the
  // finished file appears under its final name in one step.
  fs::rename(upload.part_path, *dir / disk, ec);
  if (ec) {
    remove_quietly(upload.part_path);
    return tell_uploader(hub, upload, kDetailNotStored);
  }
  records::FileRecord record{records::FileItem{upload.transfer_id, upload.name, upload.size,
                                               upload.sha256, upload.nick, clock::now_secs()},
                             disk};
  // The record counts from here on, even if saving the list fails: the file is still announced and
  // can be downloaded while the hub runs.
  hub.files.push_back(record);
  auto saved = files::save_meta(*dir, hub.files);
  if (!saved) debug_log("huddle meta.json 保存失败: " + saved.error());
  // The transfer id becomes the fileId, by which handle_download_start later finds the record.
  record_and_broadcast(hub, upload.kind, upload.nick,
                       json::Object{{"fileId", json::Value(upload.transfer_id)},
                                    {"name", json::Value(upload.name)},
                                    {"sha256", json::Value(upload.sha256)},
                                    {"size", json::Value(upload.size)}},
                       nullptr);
}

}  // namespace

void handle_upload_request(HubState& hub, const std::string& conn_id,
                           const Sender<OutMessage>& sender, std::string_view kind,
                           const json::Value& body) {
  const std::string transfer_id = msg::text_field(body, "transferId");
  if (!is_plain_name(transfer_id)) return;
  if (kind == msg::kUploadResume) {
    // Resuming binds the upload to the requesting connection, from which alone chunks are accepted
    // afterwards, and reports the bytes received so far. An unknown id is answered with offset 0,
    // size 0 and empty texts.
    auto it = hub.uploads.find(transfer_id);
    json::Value ack = ack_body(transfer_id, 0, "", 0, "");
    if (it != hub.uploads.end()) {
      it->second.conn_id = conn_id;
      const HubUpload& u = it->second;
      ack = ack_body(transfer_id, u.received, u.name, u.size, u.sha256);
    }
    kes::ignore(send_content_to(hub, sender, msg::kUploadAck, ack),
                "a member whose connection is gone has left the room");
    return;
  }
  const std::string name = msg::text_field(body, "name");
  const std::uint64_t size = u64_field(body, "size");
  const std::string sha256 = msg::text_field(body, "sha256");
  // Anything but "img" is treated as "file". The value later serves as the kind of the event that
  // announces the stored file.
  const std::string upload_kind = msg::text_field(body, "msg") == "img" ? "img" : "file";
  if (name.empty() || size == 0) return send_io_error(sender, kDetailBadFile);
  // Announcing an id again starts over: the earlier partial file and its progress are discarded.
  if (auto old = hub.uploads.find(transfer_id); old != hub.uploads.end()) {
    remove_quietly(old->second.part_path);
    hub.uploads.erase(old);
  }
  auto dir = open_file_area(hub);
  if (!dir) {
    debug_log("huddle 文件区不可用（" + hub.room.huddle_no + "）");
    return;
  }
  const fs::path part = *dir / (transfer_id + ".part");
  // A leftover under this name has to go, because chunks are appended and old bytes would
  // otherwise stand in front of the new ones.
  remove_quietly(part);
  // Kept with the upload, as the stored record and the announcement name the sender by this
  // nickname.
  std::string nick;
  for (const Member& m : hub.members) {
    if (m.conn_id == conn_id) {
      nick = m.nick;
      break;
    }
  }
  hub.uploads[transfer_id] =
      HubUpload{conn_id, transfer_id, name, sha256, upload_kind, std::move(nick), part, size, 0};
  kes::ignore(
      send_content_to(hub, sender, msg::kUploadAck, ack_body(transfer_id, 0, name, size, sha256)),
      "a member whose connection is gone has left the room");
}

// Takes one chunk of an announced upload: match it to its entry, check the length, decrypt, append
// and count. The chunk that brings the count to the announced size also completes the upload.
void receive_upload_chunk(HubState& hub, const std::string& conn_id, ByteView frame) {
  if (frame.empty() || frame[0] != 1) return;
  // The clear header decides first: a chunk nobody waits for costs no decryption.
  auto header = wire::decode_binary_header(frame);
  if (!header) return;
  const std::string transfer_id = msg::text_field(*header, "transferId");
  auto it = hub.uploads.find(transfer_id);
  if (it == hub.uploads.end() || it->second.conn_id != conn_id) return;
  HubUpload& upload = it->second;
  // The frame is one type byte, four length bytes with the highest first, the header, then the
  // sealed data. Length bytes 0, 0, 1, 44 give 256 + 44 = 300, so the sealed data starts at 305.
  const std::size_t header_length = (std::size_t{frame[1]} << 24) | (std::size_t{frame[2]} << 16) |
                                    (std::size_t{frame[3]} << 8) | std::size_t{frame[4]};
  const std::size_t sealed = frame.size() - 5 - header_length;
  // Rejects an oversized chunk before decrypting it: with 90 of 100 bytes received, one carrying
  // 20 is dropped here. The first comparison keeps the unsigned subtraction from wrapping.
  if (sealed >= crypto::kSealOverhead &&
      upload.received + (sealed - crypto::kSealOverhead) > upload.size) {
    return;
  }
  // One buffer per hub thread takes every opened chunk: nothing is allocated per chunk.
  thread_local Bytes payload;
  auto opened =
      crypto::open_into(hub.room.transport_key, frame.subspan(5 + header_length), payload);
  if (!opened) {
    debug_log("huddle 文件块解密失败(" + conn_id + "): " + opened.error());
    return;
  }
  if (upload.received + payload.size() > upload.size) return;  // beyond the size: dropped whole
  if (!upload.part.valid()) {
    // Opened with the first accepted chunk and kept open for the following ones. O_APPEND places
    // each write at the end of the file, so no position has to be tracked.
    const int fd =
        ::open(upload.part_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      debug_log("huddle .part 打开失败: " + system_error_text(errno));
      return;
    }
    upload.part = UniqueFd(fd);
  }
  std::size_t done = 0;
  // write may take only part of the data, so the loop goes on from the bytes already written; an
  // interrupted call is simply repeated.
  while (done < payload.size()) {
    const ssize_t n = ::write(upload.part.get(), payload.data() + done, payload.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      debug_log("huddle .part 写入失败: " + system_error_text(errno));
      upload.write_failed = true;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  upload.digest.update(payload);
  upload.received += payload.size();  // counted even after a failed write: completion refuses it
  // Chunks that would pass the size were dropped above, so reaching this point without returning
  // means the count equals it exactly: 4 + 4 + 2 completes a size of 10.
  if (upload.received < upload.size) return;
  // upload refers to the map entry, so its contents are moved out before the entry is erased.
  HubUpload finished = std::move(upload);
  hub.uploads.erase(it);
  complete_upload(hub, std::move(finished));
}

void handle_download_start(HubState& hub, const std::string& conn_id,
                           const Sender<OutMessage>& sender, const json::Value& body) {
  const std::string file_id = msg::text_field(body, "fileId");
  const std::uint64_t offset = u64_field(body, "offset");
  auto dir = open_file_area(hub);
  if (!dir) return send_io_error(sender, kDetailNoArea);
  const records::FileRecord* record = nullptr;
  for (const auto& f : hub.files) {
    if (f.item.fileId == file_id) {
      record = &f;
      break;
    }
  }
  if (!record || !is_plain_name(record->disk)) return send_io_error(sender, kDetailNoFile);
  // Queued before the reader starts, so the acknowledgement goes ahead of the first chunk.
  send_plain_to(sender, "download-ack",
                json::Object{{"fileId", json::Value(file_id)}, {"offset", json::Value(offset)}});
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The reader runs on another thread and must not touch the hub. It gets its own path, key and
  // sender, and shares only the stop flag, through which cancel_download and shutdown reach it.
  runtime::spawn_blocking([path = *dir / record->disk, file_id, offset,
                           key = hub.room.transport_key, sender, stop]() mutable {
    serve_download(std::move(path), std::move(file_id), offset, key, std::move(sender), stop);
  });
  hub.downloads[file_id] = HubDownload{conn_id, std::move(stop)};
}

// Reads the file from offset to its end and sends it as sealed chunks. It ends early, without a
// message to the receiver, when stopped, when the connection is gone, or when reading or encoding
// fails.
void serve_download(fs::path path, std::string file_id, std::uint64_t offset, Key key,
                    Sender<OutMessage> sender, std::shared_ptr<std::atomic<bool>> stop) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::error_code ec;
  const std::uint64_t length = fs::file_size(path, ec);
  // An offset at or past the end sends no chunk: a file of 1000 bytes requested from 1000 stops
  // here.
  if (ec || offset >= length) return;
  in.seekg(static_cast<std::streamoff>(offset));
  auto queued = std::make_shared<std::atomic<std::size_t>>(0);
  Bytes chunk(msg::kChunkSize);
  std::uint64_t seq = 0;
  for (std::uint64_t position = offset; position < length;) {
    // Exactly 4194304 queued bytes still let the next chunk through; one more makes the reader
    // wait. The stop flag and the connection are checked in the loop, as a queue that no longer
    // drains would hold the thread forever.
    while (*queued > kDownloadWindow) {
      if (*stop || !sender.receiver_alive()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (*stop) return;
    // The last chunk is cut to what remains. seqNo counts from 0 in each download, whatever its
    // offset.
    const std::uint64_t want = std::min<std::uint64_t>(msg::kChunkSize, length - position);
    in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(want));
    // The file gave fewer bytes than its measured length promised, so the download ends rather
    // than send a chunk shorter than its header states.
    if (static_cast<std::uint64_t>(in.gcount()) != want) return;
    const json::Value header = json::Object{
        {"fileId", json::Value(file_id)}, {"seqNo", json::Value(seq)}, {"size", json::Value(want)}};
    auto frame = wire::encode_binary_frame(key, 1, header, ByteView(chunk.data(), want));
    if (!frame) return;
    OutMessage message = OutMessage::of_bytes(std::move(*frame));
    // The size is read before the message is moved away. It is added to the counter before the
    // send, so that a subtraction for this chunk cannot come first and wrap the unsigned value.
    const std::size_t bytes = message.bytes.size();
    message.queued_bytes = queued;
    *queued += bytes;
    if (!sender.send(std::move(message))) return;
    ++seq;
    position += want;
  }
}

// Works only for the connection the upload is bound to; other requests are ignored silently.
// Erasing the entry also closes its descriptor, and chunks still on their way then find no upload.
void cancel_upload(HubState& hub, const std::string& conn_id, const std::string& transfer_id) {
  auto it = hub.uploads.find(transfer_id);
  if (it == hub.uploads.end() || it->second.conn_id != conn_id) return;
  remove_quietly(it->second.part_path);
  hub.uploads.erase(it);
}

// Only raises the flag: the reader stops at its next check, and chunks already queued are not
// withdrawn.
void cancel_download(HubState& hub, const std::string& conn_id, const std::string& file_id) {
  auto it = hub.downloads.find(file_id);
  if (it == hub.downloads.end() || it->second.conn_id != conn_id) return;
  *it->second.stop = true;
  hub.downloads.erase(it);
}

}  // namespace kes::mod_huddle::hub
