// The window events of every huddle peer of the test process and the hubs' starts and ends, with
// waits on them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"
#include "mod_huddle/hub.h"
#include "mod_huddle/messages.h"
#include "mod_huddle/peer.h"

namespace kes::huddle_test {

// Collects what the huddle code reports through two process-wide callbacks and lets a test block
// until a wanted report is there. The constructor installs the callbacks, which append to the
// lists under one mutex and wake the waiters. The waits search the lists from the start or from a
// cursor, so a report that came before the call still counts. Entries are not removed, so a cursor
// stays valid for the log's life. A second log alive at the same time would take the callbacks
// over.
class EventLog {
 public:
  EventLog() {
    mod_huddle::peer::set_event_sink([this](json::Value v) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(v));
      cv_.notify_all();
    });
    mod_huddle::hub::set_lifecycle_hook(
        [this](std::string_view no, std::optional<std::uint16_t> port) {
          std::lock_guard lock(mutex_);
          hubs_.push_back({std::string(no), port});
          cv_.notify_all();
        });
  }
  ~EventLog() {
    // Both callbacks hold `this`, so they are taken out before the lists and the mutex go away.
    mod_huddle::peer::set_event_sink(nullptr);
    mod_huddle::hub::set_lifecycle_hook(nullptr);
  }
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // The first event from `from` on that matches, within `limit`; `from` moves past it.
  std::optional<json::Value> wait(const std::function<bool(const json::Value&)>& match,
                                  std::size_t* from = nullptr,
                                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    std::size_t start = from ? *from : 0;
    std::optional<json::Value> found;
    // The search runs once before the first sleep and again on each wake-up, with `mutex_` held,
    // so `match` must not call back into this log. On a timeout `from` keeps its value and the
    // result is empty.
    cv_.wait_for(lock, limit, [&] {
      for (std::size_t i = start; i < events_.size(); ++i) {
        if (match(events_[i])) {
          found = events_[i];
          if (from) *from = i + 1;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // The first event of that kind (and passing `also`, when given).
  std::optional<json::Value> wait_kind(std::string_view kind, std::size_t* from = nullptr,
                                       std::function<bool(const json::Value&)> also = {}) {
    return wait(
        [&](const json::Value& v) {
          return mod_huddle::msg::text_field(v, "kind") == kind && (!also || also(v));
        },
        from);
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  std::optional<std::uint16_t> wait_port(std::string_view no) {
    std::unique_lock lock(mutex_);
    std::optional<std::uint16_t> port;
    cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      // There is no early exit: with several starts of one number, the port of the latest wins.
      for (const auto& [n, p] : hubs_) {
        if (n == no && p) port = p;
      }
      return port.has_value();
    });
    return port;
  }
  bool wait_end(std::string_view no) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      // An entry without a port marks an end. One recorded earlier satisfies the wait even if the
      // hub has started again since.
      for (const auto& [n, p] : hubs_) {
        if (n == no && !p) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<json::Value> events_;
  std::vector<std::pair<std::string, std::optional<std::uint16_t>>> hubs_;
};

// Matches events of `kind` whose `key` field is `value` (any, when no key is given).
inline std::function<bool(const json::Value&)> kind_is(std::string kind, std::string key = "",
                                                       std::string value = "") {
  return [=](const json::Value& v) {
    if (mod_huddle::msg::text_field(v, "kind") != kind) return false;
    return key.empty() || mod_huddle::msg::text_field(v, key) == value;
  };
}

}  // namespace kes::huddle_test
