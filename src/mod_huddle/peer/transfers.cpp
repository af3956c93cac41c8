// A member's file transfers: uploads read and seal one chunk at a time and keep at most a few
// MiB of their frames waiting in the outbound queue; downloads write each chunk as it arrives,
// check the whole file's digest and only then give it its final name.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <system_error>

#include "logger/logger.h"
#include "mod_huddle/asio_support.h"
#include "mod_huddle/files.h"
#include "mod_huddle/messages.h"
#include "mod_huddle/peer.h"
#include "mod_huddle/tasks.h"
#include "mod_huddle/wire.h"
#include "runtime/asio.h"
#include "util/random.h"

namespace kes::mod_huddle::peer {
namespace fs = std::filesystem;

namespace {

// An upload waits while more than this of its own frames sit in the outbound queue.
constexpr std::size_t kUploadWindow = 4 * 1024 * 1024;
// Nothing wakes an upload when pump_out lowers its byte count, so send_chunks looks again at this
// interval.
constexpr auto kWindowPoll = std::chrono::milliseconds(1);
// A download starts the device writes of every this many bytes as it goes, so the flush at the
// end waits only for the tail instead of the whole file.
constexpr std::uint64_t kWritebackStep = 8 * 1024 * 1024;

constexpr std::string_view kEmptyFile = "空文件无法上传";
constexpr std::string_view kNoKey = "传输钥未就绪";
constexpr std::string_view kUploadBroken = "上传会话中断";
constexpr std::string_view kDownloadBroken = "下载会话中断";
constexpr std::string_view kDigestMismatch = "下载校验不符";
constexpr std::string_view kBadName = "文件名无效";
constexpr std::string_view kAlreadyDownloading = "该文件正在下载";

// Turns an errno value into the system's own text, which reaches the window as the detail of an
// error event.
std::string system_error_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// The text after the last "/", "\" or ":"; nothing when that is empty, "." or "..".
std::optional<std::string> file_name_form(std::string_view text) {
  // "a/b.txt" and "C:\b.txt" both give "b.txt", while "a/" leaves an empty text and so nothing.
  // What remains holds no separator, so joining it to a folder names an entry directly in that
  // folder.
  const std::size_t cut = text.find_last_of("/\\:");
  if (cut != std::string_view::npos) text.remove_prefix(cut + 1);
  if (text.empty() || text == "." || text == "..") return std::nullopt;
  return std::string(text);
}

std::string path_text(const fs::path& path) {
  // A path that is not valid UTF-8 is shown with replacement characters by the JSON writer.
  return path.string();
}

}  // namespace

// Owned by upload_task for its whole run. Its copy of the PeerHandle holds a sender, so the
// connection stays up until the upload has ended.
struct UploadJob {
  std::string transfer_id;
  std::string name;
  std::string msg;
  std::string sha256;
  fs::path path;
  PeerHandle peer;
  std::shared_ptr<Receiver<json::Value>> acks;
  std::uint64_t size = 0;
  RemoveAfter remove_after = RemoveAfter::No;
};

// Owned by download_task. receive_file gives up the sender in peer early, but shared is still
// needed to the end for the byte count and the registration.
struct DownloadJob {
  std::string file_id;
  fs::path part_path;
  std::string sha256;
  fs::path dest_dir;
  std::string name;
  std::string final_name;  // already cut to its file-name form
  PeerHandle peer;
  std::shared_ptr<Receiver<Bytes>> chunks;
  const void* registration = nullptr;  // the channel this download registered
  std::uint64_t size = 0;
};

awaitable<void> upload_task(UploadJob job);
awaitable<void> download_task(DownloadJob job);

namespace {

// Sends the file from `offset`, bounded by the announced size. Fails with the reason.
awaitable<Result<void>> send_chunks(UploadJob& job, std::uint64_t offset, const Key& key) {
  auto exec = co_await asio::this_coro::executor;
  std::ifstream in(job.path, std::ios::binary);
  if (!in) co_return fail(system_error_text(errno));
  // The hub may already hold the first part, and sending resumes behind it. An offset at or past
  // the size needs no seek, because the loop below then does not run.
  if (offset > 0 && offset < job.size) in.seekg(static_cast<std::streamoff>(offset));
  // Shared with each frame of this upload, so pump_out can lower the count even after this
  // coroutine has ended.
  auto queued = std::make_shared<std::atomic<std::size_t>>(0);
  asio::steady_timer pause(exec);
  Bytes chunk(msg::kChunkSize);
  // Counts the frames of this run from 0, also when the upload resumes at a later offset.
  std::uint64_t seq = 0;
  for (std::uint64_t position = offset; position < job.size;) {
    while (*queued > kUploadWindow) {
      std::optional<json::Value> ignored;
      // When the connection ends nobody lowers the count any more, and this loop would never
      // finish. open_loop clears the uploads map then, which closes this channel. Acknowledgements
      // that arrive here are read and dropped.
      if (job.acks->try_receive(ignored) == Receiver<json::Value>::Status::Closed) {
        co_return fail(std::string(kUploadBroken));
      }
      pause.expires_after(kWindowPoll);
      boost::system::error_code ec;
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    // A file of two and a half chunks gives two full reads and one half read. The bound is the
    // announced size, so bytes appended to the file since then are not sent.
    const std::uint64_t want = std::min<std::uint64_t>(msg::kChunkSize, job.size - position);
    in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(want));
    if (static_cast<std::uint64_t>(in.gcount()) != want) {
      // The file shrank after it was announced: the hub would wait for bytes that never come.
      co_return fail(std::string(in.bad() ? system_error_text(errno) : kUploadBroken));
    }
    const json::Value header = json::Object{{"seqNo", json::Value(seq)},
                                            {"size", json::Value(want)},
                                            {"transferId", json::Value(job.transfer_id)}};
    auto frame = wire::encode_binary_frame(key, 1, header, ByteView(chunk.data(), want));
    if (!frame) co_return fail(std::move(frame).error());
    // The size is taken before the frame is moved away. The count goes up before the send, because
    // pump_out may write the frame and lower the count at once on another thread.
    const std::size_t bytes = frame->size();
    *queued += bytes;
    if (!job.peer.outbound.send(
            OutboundFrame{OutboundFrame::Type::Binary, {}, std::move(*frame), queued})) {
      *queued -= bytes;
    }
    ++seq;
    position += want;
  }
  co_return Result<void>();
}

void remove_registration(PeerShared& shared, const std::string& transfer_id) {
  kes::ignore(shared.uploads.with([&](auto& uploads) { uploads.erase(transfer_id); }),
              "only a poisoned lock fails, and the state is past help then");
}

}  // namespace

awaitable<void> upload_task(UploadJob job) {
  auto exec = co_await asio::this_coro::executor;
  Result<void> outcome;
  {
    ChannelWaiter<json::Value> acks(exec, *job.acks);
    auto started = send_content(job.peer, msg::kUploadStart,
                                json::Object{{"msg", json::Value(job.msg)},
                                             {"name", json::Value(job.name)},
                                             {"sha256", json::Value(job.sha256)},
                                             {"size", json::Value(job.size)},
                                             {"transferId", json::Value(job.transfer_id)}});
    // Fails when no transport key is set yet or the frame cannot be sealed; in both cases nothing
    // was queued.
    if (!started) {
      outcome = fail(std::move(started).error());
    } else if (auto ack = co_await acks.next(); !ack) {
      outcome = fail(std::string(kUploadBroken));
    } else {
      std::uint64_t offset = 0;
      // A missing or unusable offset means that the file is sent from its beginning.
      if (const json::Value* o = ack->find("offset"); o && o->is_u64()) offset = o->as_u64();
      if (auto key = transport_key(*job.peer.shared); !key) {
        outcome = fail(std::string(kNoKey));
      } else {
        outcome = co_await send_chunks(job, offset, *key);
      }
    }
  }
  // Done on success and failure alike, so the map does not keep senders of finished uploads.
  remove_registration(*job.peer.shared, job.transfer_id);
  // The file can go now: chunks still in the queue are sealed copies and no longer read from it.
  if (job.remove_after == RemoveAfter::Yes) {
    std::error_code ec;
    fs::remove(job.path, ec);
  }
  if (outcome) {
    // The transferId serves as the fileId here. The event says that the last chunk was handed to
    // the queue, which may still hold some MiB to be written.
    emit_event(json::Object{{"fileId", json::Value(job.transfer_id)},
                            {"kind", json::Value("upload-done")},
                            {"name", json::Value(job.name)}});
  } else {
    logger::log(logger::Level::Debug, "huddle 上传失败: " + outcome.error());
    emit_event(json::Object{{"detail", json::Value(outcome.error())},
                            {"fileId", json::Value(job.transfer_id)},
                            {"kind", json::Value("upload-error")}});
  }
}

Result<std::string> start_upload(const PeerHandle& peer, const fs::path& path, std::string name,
                                 std::string msg, RemoveAfter remove_after) {
  // Each early return after this point goes through here, so a file marked for removal is deleted
  // also when no upload task ever starts.
  auto refuse = [&](std::string text) -> Result<std::string> {
    if (remove_after == RemoveAfter::Yes) {
      std::error_code ec;
      fs::remove(path, ec);
    }
    return fail(std::move(text));
  };
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec) return refuse(ec.message());
  // A device or socket is refused with the same text as a folder.
  if (!fs::is_regular_file(status)) return refuse(system_error_text(EISDIR));
  const std::uint64_t size = fs::file_size(path, ec);
  if (ec) return refuse(ec.message());
  if (size == 0) return refuse(std::string(kEmptyFile));
  // Reads the whole file on the caller's thread before returning, since the digest is part of the
  // announcement.
  auto digest = files::sha256_file(path);
  if (!digest) return refuse(std::move(digest).error());
  std::string transfer_id = kes::uuid_v4();
  auto [tx, rx] = make_channel<json::Value>();
  // Registered before the task starts, so the acknowledgement cannot arrive while nobody is listed
  // for it.
  kes::ignore(
      peer.shared->uploads.with([&](auto& uploads) { uploads[transfer_id] = std::move(tx); }),
      "only a poisoned lock fails, and the state is past help then");
  UploadJob job{transfer_id,
                std::move(name),
                std::move(msg),
                std::move(*digest),
                path,
                peer,
                std::make_shared<Receiver<json::Value>>(std::move(rx)),
                size,
                remove_after};
  asio::co_spawn(asio::make_strand(runtime::io_context()), upload_task(std::move(job)),
                 tasks::counted());
  return transfer_id;
}

namespace {

// Writes all of `data` at the end of the open file, retrying interrupted writes.
Result<void> write_all(int fd, ByteView data) {
  std::size_t done = 0;
  // write may take only a part: with 10 bytes of which 4 are taken, the next call starts at byte 4
  // with 6 left.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

awaitable<Result<fs::path>> receive_file(DownloadJob& job) {
  auto exec = co_await asio::this_coro::executor;
  // The offset is 0 because a download starts afresh each time; the part file is emptied below to
  // match. The request must go out before the sender is given up.
  send_plain(job.peer.outbound, msg::kDownloadStart,
             json::Object{{"fileId", json::Value(job.file_id)}, {"offset", json::Value(0)}});
  // A waiting download must not keep the peer alive: only uploads hold its sender.
  job.peer.outbound.reset();
  // O_TRUNC drops what an earlier failed attempt left under this name. Mode 0600 lets only the
  // owner read the file.
  const int fd = ::open(job.part_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) co_return fail(system_error_text(errno));
  // Closes the descriptor on each way out of the coroutine, the failures in the loop included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Every byte written passes the digest on its way, so the file is not read back.
  crypto::Sha256Stream digest;
  {
    ChannelWaiter<Bytes> chunks(exec, *job.chunks);
    std::uint64_t handed_to_device = 0;
    // Ends at the announced size. A last chunk that runs over it is written whole, and the digest
    // then decides. A size of 0 waits for no chunk at all.
    for (std::uint64_t written = 0; written < job.size;) {
      auto chunk = co_await chunks.next();
      if (!chunk) co_return fail(std::string(kDownloadBroken));
      auto wrote = write_all(fd, *chunk);
      // Lowered even when the write failed, because the chunk has left the queue; otherwise the
      // connection would go on counting it.
      job.peer.shared->queued_chunk_bytes -= chunk->size();
      if (!wrote) co_return fail(std::move(wrote).error());
      digest.update(*chunk);
      written += chunk->size();
      wire::recycle(std::move(*chunk));
      // The first range starts once 8 MiB are written and covers all of them, the next one begins
      // where it ended.
      if (written - handed_to_device >= kWritebackStep) {
        // Only a head start for the flush below, which still decides; a refusal changes nothing.
        (void)::sync_file_range(fd, static_cast<off_t>(handed_to_device),
                                static_cast<off_t>(written - handed_to_device),
                                SYNC_FILE_RANGE_WRITE);
        handed_to_device = written;
      }
    }
  }
  // Flushed before the rename, so the final name does not appear while the data is still waiting
  // to be written.
  if (::fsync(fd) != 0) co_return fail(system_error_text(errno));
  // Only a mismatch removes the part file. After other failures it stays, and the next download of
  // the same id empties it.
  if (digest.finish_hex() != job.sha256) {
    std::error_code ec;
    fs::remove(job.part_path, ec);
    co_return fail(std::string(kDigestMismatch));
  }
  // The free name is looked up after the transfer, because another file may have taken the wanted
  // one in the meantime.
  const fs::path final_path = job.dest_dir / unique_file_name(job.dest_dir, job.final_name);
  std::error_code ec;
  // Both paths lie in dest_dir, so this only renames the entry and copies no data.
  fs::rename(job.part_path, final_path, ec);
  if (ec) co_return fail(ec.message());
  co_return final_path;
}

}  // namespace

awaitable<void> download_task(DownloadJob job) {
  auto placed = co_await receive_file(job);
  // When the connection ended, open_loop has cleared the map, and a later download may have
  // registered the same fileId. Comparing the channel keeps this task from erasing that one's
  // entry.
  kes::ignore(job.peer.shared->downloads.with([&](auto& downloads) {
    auto it = downloads.find(job.file_id);
    if (it != downloads.end() && it->second.channel_id() == job.registration) downloads.erase(it);
  }),
              "only a poisoned lock fails, and the state is past help then");
  // Chunks nobody will write no longer hold the connection back.
  std::optional<Bytes> left;
  // Must follow the removal above, after which no new chunk can be queued. Without this the
  // leftover bytes would stay in the count, and above 4 MiB open_loop would stop reading for good.
  while (job.chunks->try_receive(left) == Receiver<Bytes>::Status::Item) {
    job.peer.shared->queued_chunk_bytes -= left->size();
    wire::recycle(std::move(*left));
    left.reset();
  }
  if (placed) {
    emit_event(json::Object{{"fileId", json::Value(job.file_id)},
                            {"kind", json::Value("download-done")},
                            {"name", json::Value(job.name)},
                            {"path", json::Value(path_text(*placed))}});
  } else {
    logger::log(logger::Level::Debug, "huddle 下载失败: " + placed.error());
    emit_event(json::Object{{"detail", json::Value(placed.error())},
                            {"fileId", json::Value(job.file_id)},
                            {"kind", json::Value("download-error")}});
  }
}

Result<void> start_download(const PeerHandle& peer, std::string file_id, std::string name,
                            std::uint64_t size, std::string sha256, fs::path dest_dir,
                            std::optional<std::string> final_name) {
  // Only the part file's name uses this cut form. The map key and the request keep the fileId as
  // given, because on_binary looks it up as the chunk headers spell it.
  const auto id_form = file_name_form(file_id);
  const auto final_form = file_name_form(final_name ? *final_name : name);
  if (!id_form || !final_form) return fail(std::string(kBadName));
  auto [tx, rx] = make_channel<Bytes>();
  // Read before tx moves into the map.
  const void* registration = tx.channel_id();
  // Test and insertion happen under one lock, so of two callers with the same fileId only one
  // starts.
  auto registered = peer.shared->downloads.with([&](auto& downloads) {
    if (downloads.contains(file_id)) return false;
    downloads.emplace(file_id, std::move(tx));
    return true;
  });
  // A failed lock is answered with the same text.
  if (!registered || !*registered) return fail(std::string(kAlreadyDownloading));
  // Braced initialisers run left to right, so the part path is built from dest_dir before dest_dir
  // is moved into the job.
  DownloadJob job{file_id,
                  dest_dir / (*id_form + ".part"),
                  std::move(sha256),
                  std::move(dest_dir),
                  std::move(name),
                  *final_form,
                  peer,
                  std::make_shared<Receiver<Bytes>>(std::move(rx)),
                  registration,
                  size};
  asio::co_spawn(asio::make_strand(runtime::io_context()), download_task(std::move(job)),
                 tasks::counted());
  return {};
}

std::string unique_file_name(const fs::path& folder, std::string_view name) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link also counts as a taken name.
  if (!fs::exists(fs::symlink_status(folder / name, ec))) return std::string(name);
  const auto [stem, ext] = files::split_ext(name);
  // With "a.txt" and "a (1).txt" in the folder the result is "a (2).txt". ext carries its own dot,
  // so none is added. The name is only looked up and not reserved.
  for (std::uint64_t n = 1;; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")" + ext;
    if (!fs::exists(fs::symlink_status(folder / candidate, ec))) return candidate;
  }
}

}  // namespace kes::mod_huddle::peer
