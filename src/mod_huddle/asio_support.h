// Asio glue of the huddle tasks (private to the module): awaiting a channel on a strand, a
// watchdog deadline, and spawning coroutines on the runtime's io_context.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "mod_huddle/channel.h"

namespace kes::mod_huddle {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using Strand = asio::strand<asio::io_context::executor_type>;

// Waits on `receiver` from a coroutine running on `exec`: the next item, or nothing once no
// sender is left (or the wait was cancelled). A waiting coroutine parks its completion handler;
// the first change to the queue posts that handler to `exec` once, so a wake-up costs one hop
// onto the strand and no timer.
template <class T>
class ChannelWaiter {
 public:
  ChannelWaiter(asio::any_io_executor exec, Receiver<T>& receiver)
      : exec_(exec), slot_(std::make_shared<Slot>()), receiver_(receiver) {
    receiver_.set_wake([exec, slot = slot_] { slot->wake(exec); });
  }
  ~ChannelWaiter() { receiver_.set_wake(nullptr); }
  ChannelWaiter(const ChannelWaiter&) = delete;
  ChannelWaiter& operator=(const ChannelWaiter&) = delete;

  awaitable<std::optional<T>> next() {
    for (;;) {
      std::optional<T> item;
      switch (receiver_.try_receive(item)) {
        case Receiver<T>::Status::Item:
          co_return item;
        case Receiver<T>::Status::Closed:
          co_return std::nullopt;
        case Receiver<T>::Status::Empty:
          break;
      }
      asio::use_awaitable_t<> token;  // taken by reference
      co_await asio::async_initiate<asio::use_awaitable_t<>, void()>(
          [this](auto handler) { slot_->park(exec_, std::move(handler)); }, token);
    }
  }

 private:
  // The parked handler, or a wake-up that came before the coroutine had parked.
  struct Slot {
    std::mutex mutex;
    bool woken = false;
    std::function<void()> resume;

    void wake(const asio::any_io_executor& exec) {
      std::function<void()> run;
      {
        std::lock_guard lock(mutex);
        run = std::exchange(resume, nullptr);
        if (!run) {
          woken = true;
          return;
        }
      }
      asio::post(exec, std::move(run));
    }
    template <class Handler>
    void park(const asio::any_io_executor& exec, Handler handler) {
      // std::function needs a copyable target; the handler itself may only be moved.
      auto held = std::make_shared<Handler>(std::move(handler));
      std::function<void()> run = [held] { std::move (*held)(); };
      {
        std::lock_guard lock(mutex);
        if (!std::exchange(woken, false)) {
          resume = std::move(run);
          return;
        }
      }
      asio::post(exec, std::move(run));
    }
  };

  asio::any_io_executor exec_;
  std::shared_ptr<Slot> slot_;
  Receiver<T>& receiver_;
};

// A deadline that a watchdog coroutine enforces by calling `on_expire` once it has passed.
class Watchdog {
 public:
  explicit Watchdog(asio::any_io_executor exec) : timer_(exec) {}

  // A deadline later than the one the watcher sleeps towards needs no wake-up: the watcher looks
  // at the deadline again when it wakes. Only an earlier one cancels its timer.
  void arm(std::chrono::steady_clock::duration limit) {
    deadline_ = std::chrono::steady_clock::now() + limit;
    if (deadline_ < sleeping_until_) timer_.cancel();
  }
  void disarm() { deadline_ = std::chrono::steady_clock::time_point::max(); }
  void stop() {
    stopped_ = true;
    timer_.cancel();
  }
  bool fired() const { return fired_; }

  // Runs until stop() or the deadline has passed (then on_expire runs once).
  template <class OnExpire>
  static awaitable<void> watch(std::shared_ptr<Watchdog> self, OnExpire on_expire) {
    while (!self->stopped_) {
      self->sleeping_until_ = self->deadline_;
      self->timer_.expires_at(self->deadline_);
      boost::system::error_code ec;
      co_await self->timer_.async_wait(asio::redirect_error(use_awaitable, ec));
      if (self->stopped_) break;
      if (std::chrono::steady_clock::now() >= self->deadline_) {
        self->fired_ = true;
        on_expire();
        break;
      }
    }
  }

 private:
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point sleeping_until_ =
      std::chrono::steady_clock::time_point::max();
  bool stopped_ = false;
  bool fired_ = false;
};

}  // namespace kes::mod_huddle
