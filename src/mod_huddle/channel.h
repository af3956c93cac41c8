// An unbounded many-sender, one-receiver queue between huddle tasks. Sending never waits; an item
// sent after the receiver is gone is dropped. The receiver learns "no sender left" once every
// Sender copy is gone and the queue is empty: the lifetime of rooms and peers rests on that.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kes::mod_huddle {

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_gone = false;
  bool cancelled = false;
  // The receiver found the queue empty and has not been woken since: only then does a change
  // need to wake it (a busy receiver looks again by itself).
  bool waiting = false;
  // Set by the receiver's side: wakes a receiver that waits (posted to its executor).
  std::function<void()> wake;

  void notify() {
    std::function<void()> w;
    {
      std::lock_guard lock(mutex);
      if (!std::exchange(waiting, false)) return;
      w = wake;
    }
    if (w) w();
  }
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // False when the item was dropped (no receiver, or an empty Sender).
  bool send(T item) const {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone) return false;
      state_->items.push_back(std::move(item));
    }
    state_->notify();
    return true;
  }
  void reset() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->notify();
    state_.reset();
  }
  explicit operator bool() const { return state_ != nullptr; }
  bool same_channel(const Sender& other) const { return state_ == other.state_; }
  // Names the channel without keeping it open.
  const void* channel_id() const { return state_.get(); }
  // False once the receiver is gone (what a producer that waits on its consumer checks).
  bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_gone;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->items.clear();
    state_->wake = nullptr;
  }

  enum class Status { Item, Empty, Closed };
  // Closed: no sender left and nothing queued, or cancel() was called.
  Status try_receive(std::optional<T>& out) {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return Status::Closed;
    if (!state_->items.empty()) {
      out.emplace(std::move(state_->items.front()));
      state_->items.pop_front();
      return Status::Item;
    }
    if (state_->senders == 0) return Status::Closed;
    state_->waiting = true;
    return Status::Empty;
  }
  // Ends a wait for good: the receiver sees Closed from now on.
  void cancel() {
    {
      std::lock_guard lock(state_->mutex);
      state_->cancelled = true;
    }
    state_->notify();
  }
  void set_wake(std::function<void()> wake) {
    std::lock_guard lock(state_->mutex);
    state_->wake = std::move(wake);
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kes::mod_huddle
