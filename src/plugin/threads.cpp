// The three threads that watch a running session: the output reader, the watchdog and the
// stderr logger.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "app/app_state.h"
#include "events/delivery.h"
#include "events/events.h"
#include "logger/logger.h"
#include "plugin/session.h"
#include "plugin_frame/plugin_frame.h"
#include "util/unicode.h"

namespace kes::plugin {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kStderrBuffer = 8192;
// What one line costs in its log file besides its message: the time, a blank and the line end.
constexpr std::size_t kLogLineOverhead = 14;

Result<void> ack_verdict(const Result<std::string>& frame) {
  if (!frame) return fail("读 ack 失败: " + frame.error());
  auto value = json::parse(*frame);
  if (!value) return fail("ack 解析失败: " + value.error());
  const json::Value* type = value->find("type");
  const json::Value* protocol = value->find("protocol");
  const bool ok = type && type->is_string() && type->as_string() == "ack" && protocol &&
                  protocol->is_u64() && protocol->as_u64() == 1;
  if (!ok) return fail("ack 异常: " + json::to_string(*value));
  return {};
}

// Sends one of the session's events and counts its bytes until the page's queue has taken it.
void emit_counted(std::string_view name, const std::string& window_label,
                  const std::shared_ptr<SessionCells>& cells, std::string payload) {
  const std::size_t bytes = payload.size();
  events::emit_text(name, events::Target::window(window_label), std::move(payload));
  events::after_delivery([cells, bytes] {
    std::lock_guard lock(cells->mutex);
    cells->undelivered -= bytes;
  });
}

// Frames taken at most `rate` a second on average, in bursts of as many: the reader waits, and
// the child with it once its pipe is full.
class RenderPace {
 public:
  explicit RenderPace(double rate) : rate_(rate), tokens_(rate), last_(Clock::now()) {}
  void take() {
    if (rate_ <= 0) return;
    const Clock::time_point now = Clock::now();
    tokens_ = std::min(rate_, tokens_ + std::chrono::duration<double>(now - last_).count() * rate_);
    last_ = now;
    if (tokens_ < 1) {
      const auto wait = std::chrono::duration<double>((1 - tokens_) / rate_);
      std::this_thread::sleep_for(wait);
      last_ = Clock::now();
      tokens_ = 1;
    }
    tokens_ -= 1;
  }

 private:
  double rate_;
  double tokens_;
  Clock::time_point last_;
};

std::string minutes_text(std::chrono::milliseconds span) {
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(span).count();
  if (minutes > 0 && span % std::chrono::minutes(1) == std::chrono::milliseconds(0))
    return std::to_string(minutes) + " 分钟";
  if (span.count() % 1000 == 0) return std::to_string(span.count() / 1000) + " 秒";
  return std::to_string(span.count()) + " 毫秒";
}

void read_output(app::AppState& state, int fd, const std::string& session_id,
                 const std::string& window_label, const std::shared_ptr<SessionCells>& shared,
                 const std::function<void(Result<void>)>& verdict, const SessionTiming& timing,
                 const SessionLimits& limits) {
  SessionCells& cells = *shared;
  const auto& now = timing.now;
  const std::size_t output_limit = limits.output_bytes;
  auto first = ack_verdict(plugin_frame::read_frame(fd));
  const bool shook_hands = first.has_value();
  verdict(std::move(first));
  if (!shook_hands) return;
  std::optional<std::string> cut_off;
  RenderPace pace(limits.renders_per_second);
  while (true) {
    auto frame = plugin_frame::read_frame(fd);
    if (!frame) break;
    auto value = json::parse(*frame);
    if (!value) continue;
    const json::Value* type = value->find("type");
    if (!type || !type->is_string()) continue;
    const bool is_error = type->as_string() == "error";
    if (!is_error && type->as_string() != "render") continue;
    pace.take();
    std::string payload = json::to_string(*value);
    // What the session holds once this frame is taken: its document and the events its page
    // has yet to receive, this one's included.
    bool within = true;
    bool loaded_within = true;
    bool output_only_over = false;
    if (is_error) {
      std::lock_guard lock(cells.mutex);
      within = cells.document.size() + cells.undelivered + payload.size() <= output_limit;
      if (within) loaded_within = charge_loaded(cells, payload.size());
      if (within && loaded_within) {
        cells.finished = true;
        cells.undelivered += payload.size();
      }
    } else {
      const json::Value* done = value->find("done");
      const json::Value* listed = value->find("events");
      const json::Value* html = value->find("html");
      const json::Value* mode = value->find("mode");
      const std::string_view piece =
          html && html->is_string() ? std::string_view(html->as_string()) : std::string_view();
      const bool replace = mode && mode->is_string() && mode->as_string() == "replace";
      std::lock_guard lock(cells.mutex);
      const std::size_t document = replace ? piece.size() : cells.document.size() + piece.size();
      within = document + cells.undelivered + payload.size() <= output_limit;
      const Clock::time_point at = now();
      output_only_over = at - cells.last_input > timing.output_only_limit;
      if (within && !output_only_over) loaded_within = charge_loaded(cells, payload.size());
      if (within && !output_only_over && loaded_within) {
        cells.last_activity = at;
        // The document is current before the page hears of the render and reloads its frame.
        if (replace)
          cells.document.assign(piece);
        else
          cells.document.append(piece);
        if (done && done->is_bool() && done->as_bool()) cells.finished = true;
        if (listed && listed->is_array() && !listed->as_array().empty()) cells.interactive = true;
        cells.undelivered += payload.size();
      }
    }
    if (!within) {
      cut_off = "插件输出超过上限（" + size_text(output_limit) + "），已终止解析";
      break;
    }
    if (output_only_over) {
      cut_off = "插件在页面无操作时持续输出超过 " + minutes_text(timing.output_only_limit) +
                "，已终止解析";
      break;
    }
    if (!loaded_within) {
      cut_off = loaded_limit_text(limits.loaded_bytes);
      break;
    }
    cells.changed.notify_all();
    emit_counted(is_error ? "plugin://error" : "plugin://render", window_label, shared,
                 std::move(payload));
  }
  bool finished;
  {
    std::lock_guard lock(cells.mutex);
    finished = cells.finished;
    cells.reader_done = true;
    cells.cut_off = cut_off;
  }
  if (cut_off) {
    logger::app("[plugin:" + session_id + "] " + *cut_off);
    end_session_with_error(state, session_id, *cut_off);
    return;
  }
  end_session(state, session_id,
              finished ? std::nullopt : std::optional<std::string>("解析进程意外退出"));
}

}  // namespace

std::jthread spawn_output_reader(app::AppState& state, platform::UniqueFd out,
                                 std::string session_id, std::string window_label,
                                 std::shared_ptr<SessionCells> cells,
                                 std::function<void(Result<void>)> verdict, SessionTiming timing,
                                 SessionLimits limits) {
  return std::jthread([&state, out = std::move(out), session_id = std::move(session_id),
                       window_label = std::move(window_label), cells = std::move(cells),
                       verdict = std::move(verdict), timing = std::move(timing), limits] {
    ThreadCount counted;
    read_output(state, out.get(), session_id, window_label, cells, verdict, timing, limits);
  });
}

void spawn_stderr_logger(platform::UniqueFd err, std::string session_id, std::size_t log_limit) {
  std::jthread([err = std::move(err), session_id = std::move(session_id), log_limit] {
    ThreadCount counted;
    const std::string tag = "[plugin:" + session_id + "] ";
    // The log keeps at most `log_limit` bytes of this session; the child's later lines are still
    // read (so it never blocks on a full pipe) and dropped.
    std::size_t logged = 0;
    bool over = false;
    std::string pending;
    // Inside a line longer than the logger keeps: the rest of it up to its line feed is dropped.
    bool skipping = false;
    char buffer[kStderrBuffer];
    auto emit_line = [&](std::string line) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!is_valid_utf8(line)) return false;
      if (over) return true;
      const std::size_t cost = tag.size() + line.size() + kLogLineOverhead;
      if (logged + cost > log_limit) {
        over = true;
        // Beside the lines it stands for.
        logger::debug(tag + "日志超过上限（" + size_text(log_limit) + "），此后的日志行不再记录");
        return true;
      }
      logged += cost;
      logger::debug(tag + line);
      return true;
    };
    // A line cut at the logger's longest message, back to a character boundary.
    auto cut = [](std::string line) {
      std::size_t end = std::min(line.size(), logger::kMaxMessageBytes);
      while (end > 0 && end < line.size() && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80)
        --end;
      line.resize(end);
      return line;
    };
    while (true) {
      ssize_t n = ::read(err.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::string_view chunk(buffer, static_cast<std::size_t>(n));
      while (!chunk.empty()) {
        const std::size_t newline = chunk.find('\n');
        const std::string_view piece = chunk.substr(0, newline);
        if (!skipping) pending.append(piece);
        chunk.remove_prefix(newline == std::string_view::npos ? chunk.size() : newline + 1);
        if (newline != std::string_view::npos) {
          const bool ok = skipping || emit_line(std::move(pending));
          pending.clear();
          skipping = false;
          if (!ok) return;
        } else if (!skipping && pending.size() > logger::kMaxMessageBytes) {
          const bool ok = emit_line(cut(std::move(pending)));
          pending.clear();
          skipping = true;
          if (!ok) return;
        }
      }
    }
    if (!pending.empty() && !skipping) emit_line(std::move(pending));
  }).detach();
}

void spawn_watchdog(app::AppState& state, std::string session_id,
                    std::shared_ptr<SessionCells> cells, SessionTiming timing) {
  std::jthread([&state, session_id = std::move(session_id), cells = std::move(cells),
                timing = std::move(timing)] {
    ThreadCount counted;
    while (true) {
      std::unique_lock lock(cells->mutex);
      // Woken early only to stop: a finished or interactive session is not watched.
      if (cells->changed.wait_for(lock, timing.tick,
                                  [&] { return cells->finished || cells->interactive; }))
        return;
      if (timing.now() - cells->last_activity <= timing.idle_limit) continue;
      lock.unlock();
      logger::app("[plugin:" + session_id + "] 解析进程无响应超时，宿主杀进程");
      end_session(state, session_id, std::string("解析超时，已终止"));
      return;
    }
  }).detach();
}

}  // namespace kes::plugin
