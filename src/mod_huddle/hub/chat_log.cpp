/*
 * Carries events from the hub to chat.db through a queue that a single background job drains. The
 * store's lock covers the connection and the writing of a batch, the inner mutex covers the queue
 * and the writing flag. Where both are held, the store's lock is taken first. append takes the
 * mutex alone, so it does not wait for a write.
 */
#include "mod_huddle/hub/chat_log.h"

#include <algorithm>
#include <utility>

#include "logger/logger.h"
#include "mod_huddle/files.h"
#include "runtime/runtime.h"

namespace kes::mod_huddle::hub {

ChatLogQueue::ChatLogQueue(ChatStore store) : shared_(std::make_shared<Shared>()) {
  shared_->store = std::move(store);
}

ChatLogQueue::~ChatLogQueue() {
  close();
}

void ChatLogQueue::append(records::ChatEvent event) {
  bool start = false;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->queued.push_back(std::move(event));
    // The old value decides: the first append sees false and starts a job, later ones see true and
    // only queue.
    start = !std::exchange(shared_->writing, true);
  }
  if (start) runtime::spawn_blocking([shared = shared_] { write_queued(shared); });
}

bool ChatLogQueue::write_batch(Shared& shared, std::optional<db::Connection>& db) {
  std::deque<records::ChatEvent> batch;
  {
    std::lock_guard lock(shared.mutex);
    // Swapping out the whole queue frees the mutex before any disk work.
    batch.swap(shared.queued);
    if (batch.empty()) return false;
  }
  if (!db) return true;  // closed: recorded events no longer reach the log
  // A lone event needs no transaction, and if BEGIN fails the events are still written one by one.
  const bool in_transaction = batch.size() > 1 && db->execute("BEGIN").has_value();
  for (const auto& event : batch) {
    auto appended = files::append_event(*db, event);
    if (!appended) {
      logger::log(logger::Level::Debug, "huddle chat.db 落史失败: " + appended.error());
    }
  }
  if (in_transaction) {
    auto committed = db->execute("COMMIT");
    if (!committed) {
      files::log_chat_db_failure("", committed.error());
      // Ends the failed transaction, so that the next batch can begin its own.
      kes::ignore(db->execute("ROLLBACK"), "the failure that led here is the one reported");
    }
  }
  return true;
}

void ChatLogQueue::write_queued(const std::shared_ptr<Shared>& shared) {
  for (;;) {
    auto wrote = shared->store->with([&](std::optional<db::Connection>& db) {
      if (write_batch(*shared, db)) return true;
      // Still under the store's lock, so close() cannot slip between the check and this.
      std::lock_guard lock(shared->mutex);
      // An event queued since write_batch found nothing saw the flag still set and started no job,
      // so this one must go round again.
      if (!shared->queued.empty()) return true;
      shared->writing = false;
      return false;
    });
    if (!wrote || !*wrote) return;
  }
}

void ChatLogQueue::close() {
  if (!shared_->store) return;
  kes::ignore(shared_->store->with([&](std::optional<db::Connection>& db) {
    // Events that arrive during the drain are written too; the connection goes under the same lock
    // hold.
    while (write_batch(*shared_, db)) {
    }
    db.reset();
  }),
              "only a poisoned lock fails, and the state is past help then");
}

std::optional<std::vector<records::ChatEvent>> ChatLogQueue::page(std::int64_t before,
                                                                  std::int64_t limit) {
  if (!shared_->store) return std::nullopt;
  std::optional<std::vector<records::ChatEvent>> out;
  (void)shared_->store->with([&](std::optional<db::Connection>& db) {
    if (!db) return;
    auto loaded = files::load_history(*db, before, limit);
    // A failed read counts as an empty page, so queued events are still returned.
    std::vector<records::ChatEvent> events = loaded ? std::move(*loaded) : decltype(events){};
    // Under the store's lock no batch is half written: the log and the queue hold every event.
    {
      std::lock_guard lock(shared_->mutex);
      for (const auto& e : shared_->queued) {
        if (static_cast<std::int64_t>(e.seq) < before) events.push_back(e);
      }
    }
    std::sort(events.begin(), events.end(),
              [](const auto& a, const auto& b) { return a.seq < b.seq; });
    events.erase(std::unique(events.begin(), events.end(),
                             [](const auto& a, const auto& b) { return a.seq == b.seq; }),
                 events.end());
    // With limit 3, logged events 5, 6, 7 and queued 8, 9, the oldest two go and 7, 8, 9 remain.
    if (static_cast<std::int64_t>(events.size()) > limit) {
      events.erase(events.begin(), events.end() - limit);
    }
    out = std::move(events);
  });
  return out;
}

}  // namespace kes::mod_huddle::hub
