// The program's one log. Any thread hands logger::log a level and a message; the record is stamped
// with the local date and time and queued in memory; the writer thread "kes-log-flush" appends the
// queue to logs/<level>/<date>.log in batches. logger::log does no file I/O.
//
// Call-site rule: app and error messages are logged only while is_enabled() is true (the caller
// tests it, or uses logger::app / logger::error which do); debug messages are logged whenever the
// logger runs (logger::debug).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.h"
#include "records/history.h"
#include "util/result.h"

namespace kes::data {
struct DataState;
}

namespace kes::logger {

enum class Level : std::uint8_t { Debug = 0, App = 1, Error = 2 };
// "debug", "app", "error": the folder of the level's files.
std::string_view level_name(Level level);
// Exact, case-sensitive.
std::optional<Level> level_from_name(std::string_view name);

struct LogRecord {
  std::string date;  // "%Y-%m-%d", names the file
  std::string line;  // "%H:%M:%S.mmm message"
  Level level = Level::Debug;
};

// An element of log_cleanup_list's `logs`.
struct LogFileEntry {
  std::string path;            // full path of the file
  std::string category;        // name of the folder holding it
  std::string date;            // file name without ".log"; empty for other names
  std::uint64_t modified = 0;  // last write, seconds since the Unix epoch (0 for earlier)
  bool expired = false;        // last written more than 7 days before the listing

  static constexpr std::string_view json_name = "LogFileEntry";
  static constexpr auto json_fields() {
    return std::tuple(
        json::field("path", &LogFileEntry::path), json::field("category", &LogFileEntry::category),
        json::field("date", &LogFileEntry::date), json::field("modified", &LogFileEntry::modified),
        json::field("expired", &LogFileEntry::expired));
  }
};

// An element of log_cleanup_list's `temp`: a file of the page-source cache.
using CleanupFile = records::CleanupFile;

// The reply of log_cleanup_list.
struct CleanupList {
  std::vector<LogFileEntry> logs;
  std::vector<CleanupFile> temp;

  static constexpr std::string_view json_name = "CleanupList";
  static constexpr auto json_fields() {
    return std::tuple(json::field("logs", &CleanupList::logs),
                      json::field("temp", &CleanupList::temp));
  }
};

// Time source. wall() stamps records; steady() measures the time since the last write.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point wall() = 0;
  virtual std::chrono::steady_clock::time_point steady() = 0;
  static std::shared_ptr<Clock> system();
};

// Writer-loop numbers.
inline constexpr std::chrono::milliseconds kWriterInterval{500};
inline constexpr std::size_t kBatchRecords = 200;
inline constexpr std::chrono::seconds kQuietWrite{2};
inline constexpr std::int64_t kExpiredAfterSeconds = 604'800;
// A message is one line of at most this many bytes: CR and LF are written as "\r" and "\n", and a
// longer message is cut at a character boundary and ends in "…".
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024;

// One logger: queue, logs folder and write lock. The process has one (logger::init); tests build
// their own and drive the writer with tick().
class Logger {
 public:
  // `logs_dir` none: records are dropped when written, listing is empty.
  Logger(std::optional<std::filesystem::path> logs_dir, std::shared_ptr<Clock> clock);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void log(Level level, std::string_view message);
  // One check of the writer loop: writes the queue when it holds >= 200 records, or >= 1 record
  // and >= 2 s have passed since the last write. Returns whether it wrote.
  bool tick();
  // Starts "kes-log-flush" (sleep 0.5 s, tick, forever); stopped by the destructor.
  void start_writer();
  void flush(std::vector<LogRecord> records);
  void flush_now();
  // Drops the queue and removes the logs folder.
  void clear();
  std::vector<LogFileEntry> list_files();
  // Deletes the files among `paths` that lie inside the logs folder; returns how many.
  std::uint64_t delete_files(std::span<const std::string> paths);

  const std::optional<std::filesystem::path>& logs_dir() const { return logs_dir_; }
  std::size_t queued();
  // Records handed to files so far (lines written).
  std::uint64_t written();

 private:
  void write_groups(
      const std::map<std::pair<Level, std::string>, std::vector<std::string_view>>& groups);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::optional<std::filesystem::path> logs_dir_;
};

// --- The process-wide logger ---

// Starts the logger once: logs folder <data folder>/logs, switch, writer thread. Later calls only
// set the switch. Does not touch state.settings.
void init(data::DataState& state, bool enabled);
void set_enabled(bool on);
bool is_enabled();
// Queues one record; dropped before init.
void log(Level level, std::string_view message);
void flush_now();
void clear_logs();
std::vector<LogFileEntry> list_log_files();
std::uint64_t delete_log_files(std::span<const std::string> paths);

// Call-site helpers.
inline void debug(std::string_view message) {
  log(Level::Debug, message);
}
inline void app(std::string_view message) {
  if (is_enabled()) log(Level::App, message);
}
inline void error(std::string_view message) {
  if (is_enabled()) log(Level::Error, message);
}

// Installs `logger` (not owned) as the process-wide one; returns the previous. For tests.
Logger* install(Logger* logger);

// The page-source cache's part of the cleanup list; none installed means an empty `temp` list.
struct TempCleanup {
  std::function<Result<std::vector<CleanupFile>>()> list;
  // Deletes the paths that lie inside the cache folder; returns how many.
  std::function<std::uint64_t(std::span<const std::string> paths)> remove;
};
TempCleanup set_temp_cleanup(TempCleanup cleanup);

// How the cleanup commands carry file names, which are bytes, in JSON text: "%" becomes "%25" and
// every byte that is not part of valid UTF-8 becomes "%" and two upper-case hex digits; all else
// stays. unescape_path_text reverses it (a "%" not followed by two hex digits stays as it is).
std::string escape_path_text(std::string_view bytes);
std::string unescape_path_text(std::string_view text);

// --- Command bodies ---
// submit_logs: "非法日志分类: {}" for a category other than debug, app, error.
Result<void> submit_logs(std::string_view category, std::span<const std::string> lines);
Result<void> clear_logs_command();
// Paths, categories and dates in the escaped form (escape_path_text).
Result<CleanupList> log_cleanup_list();
// Takes the paths in the escaped form that log_cleanup_list gave.
Result<std::uint64_t> log_cleanup_delete(std::span<const std::string> paths);

}  // namespace kes::logger
