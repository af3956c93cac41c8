// The hub's appends to chat.db, taken off its run loop: recorded events queue here and a job on
// the blocking pool writes whatever has queued in one transaction, so a member's line is never
// held up by the disk. The hub's shutdown (and the destructor) write what is left before the
// connection closes; a crash loses at most the batch being written and the one queued behind it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "db/db.h"
#include "records/huddle.h"
#include "util/guarded.h"

namespace kes::mod_huddle {

using ChatStore = std::shared_ptr<Guarded<std::optional<db::Connection>>>;

namespace hub {

class ChatLogQueue {
 public:
  explicit ChatLogQueue(ChatStore store);
  ~ChatLogQueue();
  ChatLogQueue(const ChatLogQueue&) = delete;
  ChatLogQueue& operator=(const ChatLogQueue&) = delete;

  // Queues the event and starts a writer when none runs.
  void append(records::ChatEvent event);
  // Writes everything queued, then closes the connection for good.
  void close();
  // At most `limit` events below `before`, oldest first, from chat.db and the queue together;
  // nothing when the store is closed or absent.
  std::optional<std::vector<records::ChatEvent>> page(std::int64_t before, std::int64_t limit);

 private:
  struct Shared {
    ChatStore store;
    std::mutex mutex;
    std::deque<records::ChatEvent> queued;
    bool writing = false;
  };
  static void write_queued(const std::shared_ptr<Shared>& shared);
  // Under the store's lock: writes and empties the queue; false when it was empty.
  static bool write_batch(Shared& shared, std::optional<db::Connection>& db);

  std::shared_ptr<Shared> shared_;
};

}  // namespace hub
}  // namespace kes::mod_huddle
