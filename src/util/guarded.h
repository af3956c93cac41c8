// Guarded<T>: one shared field behind its own lock. A lock held while an exception unwinds marks
// the field poisoned; later lock() calls then fail with the text that pages receive.
#pragma once

#include <exception>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>

#include "util/result.h"

namespace kes {

inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

namespace detail {
// How many Guarded locks the current thread holds: the headless shell's strict mode reads it to
// catch a shell call (which may wait for the main thread) made under a state lock.
inline thread_local int t_guarded_locks_held = 0;
}  // namespace detail

inline int guarded_locks_held() {
  return detail::t_guarded_locks_held;
}

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_entry_(other.exceptions_at_entry_) {}
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (!owner_) return;
      --detail::t_guarded_locks_held;
      if (std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Lock(Guarded* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {
      ++detail::t_guarded_locks_held;
    }
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  Guarded() = default;
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // The field under its lock, or the poisoned-lock text.
  Result<Lock> lock() {
    Lock held(this);
    if (poisoned_) return fail(std::string(kPoisonedLockText));
    return Result<Lock>(std::move(held));
  }

  // Runs f(T&) under the lock; the poisoned-lock text when the field is poisoned.
  template <class F>
  auto with(F&& f) -> Result<std::conditional_t<std::is_void_v<std::invoke_result_t<F, T&>>, void,
                                                std::invoke_result_t<F, T&>>> {
    auto held = lock();
    if (!held) return fail(std::move(held).error());
    if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
      std::forward<F>(f)(**held);
      return {};
    } else {
      return std::forward<F>(f)(**held);
    }
  }

  bool poisoned() const { return poisoned_; }

 private:
  std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;  // written and read under mutex_ only
};

}  // namespace kes
