/*
 * Collects log lines from many threads in memory and appends them later to one file per level and
 * day. A log call formats its line into the calling thread's shard; tick or flush_now then takes
 * the chunks of all shards, sorts and groups their records, writes them and recycles the chunks.
 * Locks nest in the order drain, shard, pool, while the write lock is taken with none of them
 * held, so slow disks do not stop callers. The free functions at the end forward to one
 * process-wide logger and do nothing with the queue or files until one is set.
 */
#include "logger/logger.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "data/data.h"
#include "util/atomic_file.h"

namespace kes::logger {
namespace fs = std::filesystem;
namespace {

// Wall time dates the lines, while steady time measures the gap between writes, so setting the
// system clock does not disturb the writing rhythm.
class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady() override {
    return std::chrono::steady_clock::now();
  }
};

// The local date (yyyymmdd) and "HH:MM:SS" of one second. localtime_r is by far the dearest part of
// a log call, so each thread keeps the last second it formatted; a DST shift happens on a whole
// second, so the cache is exact.
struct SecondStamp {
  // A value no real time yields, so the first call on a thread always formats.
  std::int64_t second = INT64_MIN;
  std::uint32_t date_key = 0;  // yyyymmdd
  // Has no terminating zero; it must be copied by length.
  char hms[8] = {};
};

// The reference points to the thread's own stamp and changes with that thread's next call for a
// different second, so use it at once and do not store it.
const SecondStamp& stamp_of(std::int64_t second) {
  thread_local SecondStamp stamp;
  if (stamp.second != second) {
    const std::time_t t = static_cast<std::time_t>(second);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    // Fills the digits from the right, so 7 in two digits becomes "07".
    const auto put = [](char* at, int value, int digits) {
      for (int i = digits - 1; i >= 0; --i, value /= 10)
        at[i] = static_cast<char>('0' + value % 10);
    };
    // tm_year counts from 1900 and tm_mon from 0: 124, 2 and 9 give 2024 * 10000 + 3 * 100 + 9 =
    // 20240309.
    stamp.date_key = static_cast<std::uint32_t>(((tm.tm_year + 1900) % 10000) * 10000 +
                                                (tm.tm_mon + 1) * 100 + tm.tm_mday);
    put(stamp.hms, tm.tm_hour, 2);
    stamp.hms[2] = ':';
    put(stamp.hms + 3, tm.tm_min, 2);
    stamp.hms[5] = ':';
    put(stamp.hms + 6, tm.tm_sec, 2);
    stamp.second = second;
  }
  return stamp;
}

std::string system_error_text(int err) {
  return std::strerror(err);
}

// Goes to the standard error stream and not to the log, where each failed write would queue a
// further record for the same failing file.
void report_write_failure(const fs::path& file, const std::string& reason) {
  const std::string text = "[log] 写日志失败 " + file.string() + ": " + reason + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// Appends the pieces to `file`, creating it, in as few system calls as it takes; the system's
// reason on failure.
std::optional<std::string> append_to(const fs::path& file,
                                     std::span<const std::string_view> pieces) {
  // Append mode puts each write at the current end of the file. A new file is readable by its
  // owner only, and programs started meanwhile do not inherit the descriptor.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return system_error_text(errno);
  std::vector<iovec> iov;
  std::size_t next = 0;
  std::size_t skip = 0;  // bytes of pieces[next] already written
  // writev may write less than asked and takes at most IOV_MAX pieces, so each round starts again
  // from `next` and `skip`.
  while (next < pieces.size()) {
    iov.clear();
    for (std::size_t i = next; i < pieces.size() && iov.size() < IOV_MAX; ++i) {
      const std::string_view piece = i == next ? pieces[i].substr(skip) : pieces[i];
      iov.push_back({const_cast<char*>(piece.data()), piece.size()});
    }
    const ssize_t n = ::writev(fd, iov.data(), static_cast<int>(iov.size()));
    if (n < 0) {
      // A signal came before anything was written, so the same pieces are tried again.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return system_error_text(err);
    }
    // Advance past what was written, piece by piece.
    auto left = static_cast<std::size_t>(n);
    // With pieces of 5 and 8 bytes and 7 written, the first is finished and 2 bytes are left, so
    // `skip` becomes 2 and the next round starts at the third byte of the second piece. Comparing
    // with >= also steps over empty pieces, which would otherwise keep the loop from ending.
    while (next < pieces.size() && left >= pieces[next].size() - skip) {
      left -= pieces[next].size() - skip;
      skip = 0;
      ++next;
    }
    skip += left;
  }
  // Some file systems report a failed write only on closing, so this result counts too.
  if (::close(fd) != 0) return system_error_text(errno);
  return std::nullopt;
}

// The length of the valid UTF-8 sequence at text[i], 0 when the bytes there are not one (overlong
// forms, surrogates and values past U+10FFFF included).
std::size_t utf8_sequence_at(std::string_view text, std::size_t i) {
  // Precondition: i lies inside the text, because the first byte is read unchecked.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char b = byte(0);
  if (b < 0x80) return 1;
  std::size_t len = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  // C0 and C1 are left out because they could start only overlong forms; 80 to BF are continuation
  // bytes and cannot start a sequence.
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    // The second byte alone settles the special cases: below A0 after E0, or below 90 after F0,
    // the value would fit a shorter form; above 9F after ED lie the surrogates; above 8F after F4
    // the value passes U+10FFFF.
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Must come before the further bytes are read, since a sequence may be cut off at the end of the
  // text.
  if (i + len > text.size()) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
  }
  return len;
}

// The message as one line of at most kMaxMessageBytes (plus the ellipsis): a message from a page
// could otherwise forge lines of its own. Clean messages are returned as they are.
std::string_view as_one_line(std::string_view message, std::string& buffer) {
  // The result views either the message or the buffer, so both must stay unchanged while it is in
  // use.
  if (message.size() <= kMaxMessageBytes && message.find_first_of("\r\n") == std::string_view::npos)
    return message;
  buffer.clear();
  for (std::size_t i = 0; i < message.size();) {
    const char c = message[i];
    std::string_view piece;
    if (c == '\n') {
      piece = "\\n";
    } else if (c == '\r') {
      piece = "\\r";
    } else {
      // A byte that is not valid UTF-8 is copied alone and unchanged. Valid sequences move as a
      // whole, so the size limit does not cut a character in half.
      const std::size_t len = utf8_sequence_at(message, i);
      piece = message.substr(i, len == 0 ? 1 : len);
    }
    if (buffer.size() + piece.size() > kMaxMessageBytes) {
      buffer += "…";
      break;
    }
    buffer += piece;
    // Input and output lengths differ for line breaks: one byte is read where two are written.
    i += c == '\n' || c == '\r' ? 1 : piece.size();
  }
  return buffer;
}

// Path components without empty ones, so "/a/b/" and "/a//b" match "/a/b".
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string s = part.string();
    if (!s.empty()) out.push_back(s);
  }
  return out;
}

// Compares whole components and not text, so "/a/bc" is not inside "/a/b". A folder is not inside
// itself.
bool strictly_inside(const fs::path& candidate, const fs::path& folder) {
  const auto inner = components(candidate);
  const auto outer = components(folder);
  if (inner.size() <= outer.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i) {
    if (inner[i] != outer[i]) return false;
  }
  return true;
}

// With a null buffer realpath allocates the result, which must be freed here. A path that does not
// exist gives nothing.
std::optional<fs::path> real_path(const fs::path& p) {
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

std::chrono::system_clock::time_point modified_time(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug:
      return "debug";
    case Level::App:
      return "app";
    case Level::Error:
      return "error";
  }
  // Reached only by a value outside the enumeration.
  return "debug";
}

std::optional<Level> level_from_name(std::string_view name) {
  if (name == "debug") return Level::Debug;
  if (name == "app") return Level::App;
  if (name == "error") return Level::Error;
  return std::nullopt;
}

std::shared_ptr<Clock> Clock::system() {
  return std::make_shared<SystemClock>();
}

// The queue is split into shards, each behind its own lock, so that threads logging at once rarely
// meet on one lock; a sequence number keeps the order in which records were logged. A shard keeps
// its records in fixed-size chunks that are recycled after each write, so a call neither allocates
// nor touches fresh memory in the steady state, and nothing is copied as the queue grows.
namespace {

constexpr std::size_t kShards = 16;
constexpr std::size_t kPrefixLength = 13;  // "HH:MM:SS.mmm "
constexpr std::size_t kChunkBytes = 64 * 1024;
// Chunks kept for reuse after a write (8 MiB); a burst beyond that gives its memory back.
constexpr std::size_t kPooledChunks = 128;

// A record in a chunk: this header, then the line and its line feed.
struct RecordHeader {
  std::uint64_t seq;
  std::uint32_t date;    // yyyymmdd
  std::uint32_t length;  // line bytes including the line feed
  Level level;
};
// Rounded up to a multiple of 8, like the whole record, so the next header starts aligned.
constexpr std::size_t kHeaderBytes = (sizeof(RecordHeader) + 7) & ~std::size_t{7};

// Both log and group_lines step by this size and must agree. A 17-byte line after the 24-byte
// header makes 41 bytes, rounded up to 48.
std::size_t record_bytes(std::size_t line_length) {
  return (kHeaderBytes + line_length + 7) & ~std::size_t{7};
}

struct Chunk {
  explicit Chunk(std::size_t capacity) : capacity(capacity), data(new char[capacity]) {}
  std::size_t capacity;
  std::size_t used = 0;
  std::unique_ptr<char[]> data;
};

struct Queued {
  std::vector<std::unique_ptr<Chunk>> chunks;
  std::size_t count = 0;
};

// The alignment keeps two shards off one 64-byte cache line, so threads on different shards do not
// slow each other down.
struct alignas(64) Shard {
  std::mutex mutex;
  Queued queued;
};

// A thread gets its shard on its first log call and keeps it. Shards are dealt in turn, so the
// seventeenth thread shares shard 0 with the first.
std::size_t this_thread_shard() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return index;
}

// Ten characters and the terminating zero; the remainders keep each field within its width.
// 20240309 becomes "2024-03-09".
std::string date_text(std::uint32_t date) {
  char text[11];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u", (date / 10000) % 10000u, (date / 100) % 100u,
                date % 100u);
  return text;
}

using Groups = std::map<std::pair<Level, std::string>, std::vector<std::string_view>>;

}  // namespace

struct Logger::Impl {
  std::shared_ptr<Clock> clock;
  std::atomic<std::uint64_t> next_seq{0};
  std::array<Shard, kShards> shards;

  std::mutex pool_mutex;
  std::vector<std::unique_ptr<Chunk>> pool;

  // The time of the last write; held only to decide and take, never while files are written.
  std::mutex drain_mutex;
  std::chrono::steady_clock::time_point last_write;

  // Serialises file writing and the removal of the logs folder.
  std::mutex write_mutex;
  std::atomic<std::uint64_t> written{0};

  std::thread writer;
  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  bool stop = false;

  // Log calls this with the shard lock held, so code holding the pool lock must never take a shard
  // lock. A record too big for a standard chunk gets one of its own size. New memory is allocated
  // after the pool lock is released.
  std::unique_ptr<Chunk> chunk_for(std::size_t bytes) {
    if (bytes <= kChunkBytes) {
      std::lock_guard lock(pool_mutex);
      if (!pool.empty()) {
        auto chunk = std::move(pool.back());
        pool.pop_back();
        return chunk;
      }
    }
    return std::make_unique<Chunk>(std::max(bytes, kChunkBytes));
  }

  // Call this only after the lines are written, because the grouped lines are views into these
  // chunks. Oversized chunks and those beyond the pool's limit stay in the vector and are freed by
  // the final clear.
  void recycle(std::vector<std::unique_ptr<Chunk>>& chunks) {
    std::lock_guard lock(pool_mutex);
    for (auto& chunk : chunks) {
      if (chunk->capacity != kChunkBytes || pool.size() >= kPooledChunks) continue;
      chunk->used = 0;
      pool.push_back(std::move(chunk));
    }
    chunks.clear();
  }

  // Shards are counted one after another, so while threads are logging the sum is only
  // approximate.
  std::size_t queued() {
    std::size_t n = 0;
    for (auto& shard : shards) {
      std::lock_guard lock(shard.mutex);
      n += shard.queued.count;
    }
    return n;
  }

  // Only pointers move under each shard's lock, so callers wait briefly. A record logged into a
  // shard already visited stays for the next round.
  std::vector<std::unique_ptr<Chunk>> take_all() {
    std::vector<std::unique_ptr<Chunk>> taken;
    for (auto& shard : shards) {
      std::lock_guard lock(shard.mutex);
      for (auto& chunk : shard.queued.chunks) taken.push_back(std::move(chunk));
      // Chunks and count are reset together, which keeps the count true to what is queued.
      shard.queued = Queued{};
    }
    return taken;
  }
};

namespace {

// The records of the taken chunks in the order they were logged, as lines per (level, date).
Groups group_lines(const std::vector<std::unique_ptr<Chunk>>& chunks) {
  std::vector<const RecordHeader*> order;
  for (const auto& chunk : chunks) {
    for (std::size_t at = 0; at < chunk->used;) {
      const auto* header = reinterpret_cast<const RecordHeader*>(chunk->data.get() + at);
      order.push_back(header);
      at += record_bytes(header->length);
    }
  }
  // Chunks arrive shard by shard, so lines of different threads are out of order until sorted.
  // Sequence numbers are unique, so no stable sort is needed.
  std::sort(order.begin(), order.end(),
            [](const RecordHeader* a, const RecordHeader* b) { return a->seq < b->seq; });
  Groups groups;
  std::vector<std::string_view>* group = nullptr;
  const RecordHeader* group_of = nullptr;
  for (const RecordHeader* header : order) {
    // Neighbouring records mostly share level and date, so the map is searched only when one of
    // them changes. The kept pointer stays valid because inserting into a std::map does not move
    // its other entries.
    if (!group || group_of->level != header->level || group_of->date != header->date) {
      group = &groups[{header->level, date_text(header->date)}];
      group_of = header;
    }
    group->emplace_back(reinterpret_cast<const char*>(header) + kHeaderBytes, header->length);
  }
  return groups;
}

}  // namespace

Logger::Logger(std::optional<fs::path> logs_dir, std::shared_ptr<Clock> clock)
    : impl_(std::make_unique<Impl>()), logs_dir_(std::move(logs_dir)) {
  impl_->clock = clock ? std::move(clock) : Clock::system();
  // Starts the quiet period at construction; otherwise the first record could look long overdue
  // and be written alone.
  impl_->last_write = impl_->clock->steady();
}

// The writer leaves without a last write, so call flush_now first if the queued records matter.
// The flag is set under the lock so that the writer cannot miss the wake-up between checking it
// and going to sleep.
Logger::~Logger() {
  if (impl_->writer.joinable()) {
    {
      std::lock_guard lock(impl_->stop_mutex);
      impl_->stop = true;
    }
    impl_->stop_cv.notify_all();
    impl_->writer.join();
  }
}

void Logger::log(Level level, std::string_view message) {
  using namespace std::chrono;
  const auto now = impl_->clock->wall();
  const auto ms_total = duration_cast<milliseconds>(now.time_since_epoch()).count();
  std::int64_t second = ms_total / 1000;
  std::int64_t millis = ms_total % 1000;
  // Division rounds towards zero, so times before 1970 need a correction: -1 ms gives second 0 and
  // -1 ms, turned into second -1 and 999 ms.
  if (millis < 0) {
    millis += 1000;
    second -= 1;
  }
  const SecondStamp& stamp = stamp_of(second);
  // Reused by the thread's later calls, so its memory is allocated rarely. The message may point
  // into it until it is copied into the chunk.
  thread_local std::string one_line;
  message = as_one_line(message, one_line);
  // "abc" makes 13 + 3 + 1 = 17 bytes: time prefix, text and line feed. Time and text are prepared
  // before the lock is taken, to hold it briefly.
  const std::size_t line_length = kPrefixLength + message.size() + 1;
  const std::size_t bytes = record_bytes(line_length);

  Shard& shard = impl_->shards[this_thread_shard()];
  std::lock_guard lock(shard.mutex);
  auto& chunks = shard.queued.chunks;
  // A record is never split: if it does not fit, the rest of the chunk stays empty and a new one
  // is begun.
  if (chunks.empty() || chunks.back()->capacity - chunks.back()->used < bytes) {
    chunks.push_back(impl_->chunk_for(bytes));
  }
  Chunk& chunk = *chunks.back();
  char* at = chunk.data.get() + chunk.used;
  // The number is drawn under the shard lock, so it rises within a shard. Relaxed order is enough,
  // because the lock is what makes the record's bytes visible to the thread that takes them.
  RecordHeader header{impl_->next_seq.fetch_add(1, std::memory_order_relaxed), stamp.date_key,
                      static_cast<std::uint32_t>(line_length), level};
  std::memcpy(at, &header, sizeof header);
  char* line = at + kHeaderBytes;
  std::memcpy(line, stamp.hms, 8);
  line[8] = '.';
  line[9] = static_cast<char>('0' + millis / 100);
  line[10] = static_cast<char>('0' + millis / 10 % 10);
  line[11] = static_cast<char>('0' + millis % 10);
  line[12] = ' ';
  std::memcpy(line + kPrefixLength, message.data(), message.size());
  line[line_length - 1] = '\n';
  // Advances by the rounded size and not by the line's length, so the next header is aligned and
  // found by group_lines.
  chunk.used += bytes;
  ++shard.queued.count;
}

// Returns true when it took records. It does so once kBatchRecords are waiting, or when fewer are
// waiting but the last write is at least kQuietWrite ago.
bool Logger::tick() {
  std::vector<std::unique_ptr<Chunk>> taken;
  {
    // Counting, deciding and taking happen under one lock, so two callers cannot both act on the
    // same backlog.
    std::lock_guard lock(impl_->drain_mutex);
    const std::size_t n = impl_->queued();
    if (n == 0) return false;
    const auto now = impl_->clock->steady();
    const auto quiet = std::chrono::duration_cast<std::chrono::seconds>(now - impl_->last_write);
    if (n < kBatchRecords && quiet < kQuietWrite) return false;
    taken = impl_->take_all();
    impl_->last_write = now;
  }
  // Without a logs folder the taken records are dropped and only their memory is reused.
  if (logs_dir_) write_groups(group_lines(taken));
  impl_->recycle(taken);
  return true;
}

void Logger::start_writer() {
  if (impl_->writer.joinable()) return;
  try {
    impl_->writer = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "kes-log-flush");
      std::unique_lock lock(impl_->stop_mutex);
      while (!impl_->stop) {
        // The predicate is checked before sleeping and after each wake-up, so a stop request ends
        // the loop without waiting for the interval to pass.
        if (impl_->stop_cv.wait_for(lock, kWriterInterval, [this] { return impl_->stop; })) break;
        // Released while files are written, so the destructor can set the flag meanwhile. It is
        // taken again before the flag is read.
        lock.unlock();
        tick();
        lock.lock();
      }
    });
  } catch (const std::system_error&) {
    // Without a writer thread the records stay queued until flush_now; logging goes on.
  }
}

void Logger::flush(std::vector<LogRecord> records) {
  if (!logs_dir_ || records.empty()) return;
  // All line feeds are added before any view is taken, because appending may move a string's text.
  for (auto& record : records) record.line += '\n';
  Groups groups;
  for (const auto& record : records) groups[{record.level, record.date}].push_back(record.line);
  write_groups(groups);
}

// Each group stands alone: if its folder or file fails, the failure is reported, its lines are
// given up and the next group is tried. The folder is created each time because clear may have
// removed it.
void Logger::write_groups(const Groups& groups) {
  std::lock_guard lock(impl_->write_mutex);
  for (const auto& [key, lines] : groups) {
    const fs::path folder = *logs_dir_ / level_name(key.first);
    const fs::path file = folder / (key.second + ".log");
    if (auto made = create_private_dirs(folder); !made) {
      report_write_failure(file, made.error());
      continue;
    }
    if (auto failure = append_to(file, lines)) {
      report_write_failure(file, *failure);
      continue;
    }
    // Counts a group only after its whole append succeeded.
    impl_->written.fetch_add(lines.size(), std::memory_order_relaxed);
  }
}

// Takes what is queued regardless of batch size or quiet time, and writes it on the calling thread
// before returning.
void Logger::flush_now() {
  std::vector<std::unique_ptr<Chunk>> taken;
  {
    std::lock_guard lock(impl_->drain_mutex);
    taken = impl_->take_all();
    impl_->last_write = impl_->clock->steady();
  }
  if (logs_dir_) write_groups(group_lines(taken));
  impl_->recycle(taken);
}

void Logger::clear() {
  auto dropped = impl_->take_all();
  impl_->recycle(dropped);
  // Waits for a write in progress, so the folder is not removed while lines are being appended.
  std::lock_guard lock(impl_->write_mutex);
  if (logs_dir_) {
    std::error_code ec;
    fs::remove_all(*logs_dir_, ec);
  }
}

std::vector<LogFileEntry> Logger::list_files() {
  std::vector<LogFileEntry> out;
  if (!logs_dir_) return out;
  const auto cutoff = impl_->clock->wall() - std::chrono::seconds(kExpiredAfterSeconds);
  std::error_code ec;
  fs::directory_iterator folders(*logs_dir_, ec);
  if (ec) return out;
  for (const auto& folder : folders) {
    std::error_code entry_ec;
    // is_directory follows symbolic links, so links to folders need the second test to be left
    // out.
    if (!folder.is_directory(entry_ec) || folder.is_symlink(entry_ec)) continue;
    const std::string category = folder.path().filename().string();
    fs::directory_iterator files(folder.path(), entry_ec);
    if (entry_ec) continue;
    for (const auto& file : files) {
      struct stat st {};
      // lstat looks at the entry itself, so a link to a file is not listed either.
      if (::lstat(file.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      LogFileEntry entry;
      entry.path = file.path().string();
      entry.category = category;
      const std::string name = file.path().filename().string();
      // A file without the .log ending is still listed, with an empty date.
      if (name.size() >= 4 && name.ends_with(".log")) entry.date = name.substr(0, name.size() - 4);
      const auto mtime = modified_time(st);
      // The field is unsigned, so times before 1970 become 0. The expiry test uses the exact time
      // instead.
      entry.modified = st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
      entry.expired = mtime < cutoff;
      out.push_back(std::move(entry));
    }
  }
  return out;
}

// Paths failing a check are skipped without an error; the result counts files really removed.
std::uint64_t Logger::delete_files(std::span<const std::string> paths) {
  if (!logs_dir_ || paths.empty()) return 0;
  const auto real_logs = real_path(*logs_dir_);
  std::uint64_t deleted = 0;
  for (const auto& text : paths) {
    const fs::path candidate(text);
    if (!strictly_inside(candidate, *logs_dir_)) continue;
    bool climbs = false;
    // The comparison above is by spelling alone, so "<logs>/../x" passes it although it leads
    // outside; any ".." is therefore refused.
    for (const auto& part : candidate) climbs = climbs || part == "..";
    if (climbs) continue;
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A symbolic link among the folders above the file must not lead out of the logs folder.
    const auto real_parent = real_path(candidate.parent_path());
    // Both sides are resolved, so a logs folder that is itself reached through a link still
    // matches. Equality is allowed for files lying directly in the logs folder.
    if (!real_logs || !real_parent ||
        !(strictly_inside(*real_parent, *real_logs) ||
          components(*real_parent) == components(*real_logs))) {
      continue;
    }
    std::error_code ec;
    if (fs::remove(candidate, ec) && !ec) ++deleted;
  }
  return deleted;
}

std::size_t Logger::queued() {
  return impl_->queued();
}

std::uint64_t Logger::written() {
  return impl_->written.load(std::memory_order_relaxed);
}

// --- The process-wide logger ---

namespace {

std::atomic<Logger*> g_logger{nullptr};
std::atomic<bool> g_enabled{true};
std::mutex g_init_mutex;

std::mutex g_temp_mutex;
TempCleanup g_temp_cleanup;

}  // namespace

// Returns the previous logger so that a caller can put it back. Nothing is deleted here: whoever
// installs a logger must keep it alive while threads may still log.
Logger* install(Logger* logger) {
  return g_logger.exchange(logger, std::memory_order_acq_rel);
}

void init(data::DataState& state, bool enabled) {
  {
    std::lock_guard lock(g_init_mutex);
    // A logger already in place, from an earlier init or from install, is kept; then only the
    // enabled flag is applied.
    if (!g_logger.load(std::memory_order_acquire)) {
      std::optional<fs::path> logs;
      if (auto folder = data::versioned_data_dir(state)) logs = *folder / "logs";
      // Lives until the process ends: threads may log during exit.
      auto* logger = new Logger(std::move(logs), Clock::system());
      if (logger->logs_dir()) logger->start_writer();
      // Published last: with release here and acquire in the readers, a thread that sees the
      // pointer sees a fully built logger.
      g_logger.store(logger, std::memory_order_release);
    }
  }
  set_enabled(enabled);
}

void set_enabled(bool on) {
  g_enabled.store(on, std::memory_order_relaxed);
  if (on) log(Level::App, "[log] 日志记录已开启");
}

bool is_enabled() {
  return g_enabled.load(std::memory_order_relaxed);
}

// Does not look at the enabled flag; a caller that should respect it asks is_enabled first, as
// submit_logs does.
void log(Level level, std::string_view message) {
  if (Logger* logger = g_logger.load(std::memory_order_acquire)) logger->log(level, message);
}

void flush_now() {
  if (Logger* logger = g_logger.load(std::memory_order_acquire)) logger->flush_now();
}

void clear_logs() {
  if (Logger* logger = g_logger.load(std::memory_order_acquire)) logger->clear();
}

std::vector<LogFileEntry> list_log_files() {
  Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger ? logger->list_files() : std::vector<LogFileEntry>{};
}

std::uint64_t delete_log_files(std::span<const std::string> paths) {
  Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger ? logger->delete_files(paths) : 0;
}

// Hands back the previous hooks, so they can be restored later.
TempCleanup set_temp_cleanup(TempCleanup cleanup) {
  std::lock_guard lock(g_temp_mutex);
  return std::exchange(g_temp_cleanup, std::move(cleanup));
}

// --- Command bodies ---

std::string escape_path_text(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    // The percent sign is escaped as well, otherwise a name containing "%41" would come back as
    // "A". The bytes "a%" followed by FF become "a%25%FF".
    const std::size_t len = bytes[i] == '%' ? 0 : utf8_sequence_at(bytes, i);
    if (len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
      continue;
    }
    const auto b = static_cast<unsigned char>(bytes[i]);
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
    ++i;
  }
  return out;
}

std::string unescape_path_text(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Decodes only a percent sign followed by two hex digits; "%4" at the end or "%zz" stays as it
    // is. The digits produced are not looked at again, so "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

Result<void> submit_logs(std::string_view category, std::span<const std::string> lines) {
  const auto level = level_from_name(category);
  // Checked before the first line is logged, so an unknown category rejects the whole batch.
  if (!level) return fail("非法日志分类: " + std::string(category));
  for (const auto& line : lines) {
    // Asked for each line, so switching logging off takes effect within a batch.
    if (is_enabled()) log(*level, line);
  }
  return {};
}

Result<void> clear_logs_command() {
  clear_logs();
  return {};
}

Result<CleanupList> log_cleanup_list() {
  CleanupList list;
  list.logs = list_log_files();
  // File names may hold bytes that are not valid UTF-8. Escaping makes them plain text that
  // log_cleanup_delete can turn back into the exact bytes.
  for (auto& entry : list.logs) {
    entry.path = escape_path_text(entry.path);
    entry.category = escape_path_text(entry.category);
    entry.date = escape_path_text(entry.date);
  }
  TempCleanup cleanup;
  {
    std::lock_guard lock(g_temp_mutex);
    // The hooks are copied under the lock and called without it, so a slow listing does not block
    // set_temp_cleanup.
    cleanup = g_temp_cleanup;
  }
  if (cleanup.list) {
    auto temp = cleanup.list();
    // A failed temporary listing fails the whole call, including the log files already found.
    if (!temp) return fail(std::move(temp).error());
    list.temp = std::move(*temp);
    for (auto& file : list.temp) file.path = escape_path_text(file.path);
  }
  return list;
}

Result<std::uint64_t> log_cleanup_delete(std::span<const std::string> escaped_paths) {
  std::vector<std::string> paths;
  paths.reserve(escaped_paths.size());
  for (const auto& text : escaped_paths) paths.push_back(unescape_path_text(text));
  std::uint64_t deleted = delete_log_files(paths);
  TempCleanup cleanup;
  {
    std::lock_guard lock(g_temp_mutex);
    cleanup = g_temp_cleanup;
  }
  // Both removers receive the full list. delete_log_files skips what lies outside the logs folder,
  // and the hook has to pick out its own files in the same way.
  if (cleanup.remove) deleted += cleanup.remove(paths);
  return deleted;
}

}  // namespace kes::logger
