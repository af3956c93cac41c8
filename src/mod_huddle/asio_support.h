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
#include <memory>
#include <optional>

#include "mod_huddle/channel.h"

namespace kes::mod_huddle {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using Strand = asio::strand<asio::io_context::executor_type>;

// Waits on `receiver` from a coroutine running on `exec`: the next item, or nothing once no
// sender is left (or the wait was cancelled).
template <class T>
class ChannelWaiter {
 public:
  ChannelWaiter(asio::any_io_executor exec, Receiver<T>& receiver)
      : timer_(std::make_shared<asio::steady_timer>(exec)), receiver_(receiver) {
    std::weak_ptr<asio::steady_timer> weak = timer_;
    receiver_.set_wake([exec, weak] {
      asio::post(exec, [weak] {
        if (auto timer = weak.lock()) timer->cancel();
      });
    });
  }
  ~ChannelWaiter() { receiver_.set_wake(nullptr); }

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
      timer_->expires_at(std::chrono::steady_clock::time_point::max());
      boost::system::error_code ec;
      co_await timer_->async_wait(asio::redirect_error(use_awaitable, ec));
    }
  }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
  Receiver<T>& receiver_;
};

// A deadline that a watchdog coroutine enforces by calling `on_expire` once it has passed.
class Watchdog {
 public:
  explicit Watchdog(asio::any_io_executor exec) : timer_(exec) {}

  void arm(std::chrono::steady_clock::duration limit) {
    deadline_ = std::chrono::steady_clock::now() + limit;
    timer_.cancel();
  }
  void disarm() {
    deadline_ = std::chrono::steady_clock::time_point::max();
    timer_.cancel();
  }
  void stop() {
    stopped_ = true;
    timer_.cancel();
  }
  bool fired() const { return fired_; }

  // Runs until stop() or the deadline has passed (then on_expire runs once).
  template <class OnExpire>
  static awaitable<void> watch(std::shared_ptr<Watchdog> self, OnExpire on_expire) {
    while (!self->stopped_) {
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
  bool stopped_ = false;
  bool fired_ = false;
};

}  // namespace kes::mod_huddle
