// kes::Result<T>: a value or an error (by default the error text that reaches a page or the log).
// The project's failure path: no exceptions cross a module boundary.
#pragma once

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace kes {

namespace detail {

template <class E>
std::string_view error_text_of(const E& error) {
  if constexpr (std::is_convertible_v<const E&, std::string_view>) {
    return std::string_view(error);
  } else {
    return "(not a text)";
  }
}

// Where a call was written: the builtins take the caller's place as the default argument of a
// default argument. std::source_location would say the same, but clang 14 (the fuzzing build's
// compiler) cannot compile libstdc++ 12's.
struct CallSite {
  constexpr CallSite(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                     const char* function = __builtin_FUNCTION()) noexcept
      : file(file), line(line), function(function) {}
  const char* file;
  unsigned line;
  const char* function;
};

// Taking the value of an error (or the error of a value) is a bug in the caller, and going on
// would read the wrong side of the variant. The checks stay in release builds, where an assert
// would vanish, and end the process at once with a line naming the faulty call.
[[noreturn, gnu::cold, gnu::noinline]] inline void result_misuse(const char* what,
                                                                 std::string_view error_text,
                                                                 const CallSite& where) noexcept {
  std::fprintf(stderr, "kes::Result: %s at %s:%u in %s", what, where.file, where.line,
               where.function);
  if (!error_text.empty())
    std::fprintf(stderr, " (error: %.*s)", static_cast<int>(error_text.size()), error_text.data());
  std::fputc('\n', stderr);
  std::abort();
}

// The same for operators, which cannot take a call site argument: they are inlined into
// their caller, so this function's return address lies in the faulty call, given as the
// module and offset that addr2line resolves to a file and line.
[[noreturn, gnu::cold, gnu::noinline]] inline void result_misuse_in_caller(
    const char* what, std::string_view error_text) noexcept {
  void* const caller = __builtin_return_address(0);
  Dl_info module{};
  if (::dladdr(caller, &module) != 0 && module.dli_fname != nullptr) {
    std::fprintf(stderr, "kes::Result: %s called from %s+0x%jx", what, module.dli_fname,
                 static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(caller) -
                                             reinterpret_cast<std::uintptr_t>(module.dli_fbase)));
  } else {
    std::fprintf(stderr, "kes::Result: %s called from %p", what, caller);
  }
  if (!error_text.empty())
    std::fprintf(stderr, " (error: %.*s)", static_cast<int>(error_text.size()), error_text.data());
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace detail

template <class E>
struct Unexpected {
  E error;
};

// `return kes::fail("text");` from a function returning Result<T>.
inline Unexpected<std::string> fail(std::string message) {
  return {std::move(message)};
}
template <class E>
Unexpected<std::decay_t<E>> fail_with(E&& error) {
  return {std::forward<E>(error)};
}

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  template <class U = T>
  requires std::is_constructible_v<T, U&&> &&(!std::is_same_v<std::remove_cvref_t<U>, Result>)&&(
      !std::is_same_v<std::remove_cvref_t<U>, Unexpected<E>>)Result(U&& value)
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
  requires std::is_constructible_v<E, G&&> Result(Unexpected<G> u)
      : v_(std::in_place_index<1>, std::move(u.error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // value(), operator* and operator-> on an error, and error() on a value, end the process (in
  // every build) with a line naming the call.
  T& value(detail::CallSite where = {}) & {
    if (!has_value()) detail::result_misuse("value() on an error", error_text(), where);
    return *std::get_if<0>(&v_);
  }
  const T& value(detail::CallSite where = {}) const& {
    if (!has_value()) detail::result_misuse("value() on an error", error_text(), where);
    return *std::get_if<0>(&v_);
  }
  T&& value(detail::CallSite where = {}) && {
    if (!has_value()) detail::result_misuse("value() on an error", error_text(), where);
    return std::move(*std::get_if<0>(&v_));
  }
  T& operator*() & {
    if (!has_value()) detail::result_misuse_in_caller("operator* on an error", error_text());
    return *std::get_if<0>(&v_);
  }
  const T& operator*() const& {
    if (!has_value()) detail::result_misuse_in_caller("operator* on an error", error_text());
    return *std::get_if<0>(&v_);
  }
  T&& operator*() && {
    if (!has_value()) detail::result_misuse_in_caller("operator* on an error", error_text());
    return std::move(*std::get_if<0>(&v_));
  }
  T* operator->() {
    if (!has_value()) detail::result_misuse_in_caller("operator-> on an error", error_text());
    return std::get_if<0>(&v_);
  }
  const T* operator->() const {
    if (!has_value()) detail::result_misuse_in_caller("operator-> on an error", error_text());
    return std::get_if<0>(&v_);
  }

  E& error(detail::CallSite where = {}) & {
    if (has_value()) detail::result_misuse("error() on a value", {}, where);
    return *std::get_if<1>(&v_);
  }
  const E& error(detail::CallSite where = {}) const& {
    if (has_value()) detail::result_misuse("error() on a value", {}, where);
    return *std::get_if<1>(&v_);
  }
  E&& error(detail::CallSite where = {}) && {
    if (has_value()) detail::result_misuse("error() on a value", {}, where);
    return std::move(*std::get_if<1>(&v_));
  }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::string_view error_text() const { return detail::error_text_of(*std::get_if<1>(&v_)); }

  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
  requires std::is_constructible_v<E, G&&> Result(Unexpected<G> u)
      : error_(std::move(u.error)), failed_(true) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  void value(detail::CallSite where = {}) const {
    if (failed_) detail::result_misuse("value() on an error", detail::error_text_of(error_), where);
  }
  const E& error(detail::CallSite where = {}) const& {
    if (!failed_) detail::result_misuse("error() on a value", {}, where);
    return error_;
  }
  E&& error(detail::CallSite where = {}) && {
    if (!failed_) detail::result_misuse("error() on a value", {}, where);
    return std::move(error_);
  }

 private:
  E error_{};
  bool failed_ = false;
};

template <class R>
inline constexpr bool is_result_v = false;
template <class T, class E>
inline constexpr bool is_result_v<Result<T, E>> = true;

// The one marker for a Result left unread on purpose: `kes::ignore(shell.focus_window(id), "the
// window may have closed meanwhile");`. `why` (a literal) says why a failure changes nothing
// here; only Results are accepted, so the marker never hides some other value.
template <class R, std::size_t N>
requires is_result_v<std::remove_cvref_t<R>>
constexpr void ignore(R&& result, const char (&why)[N]) noexcept {
  static_cast<void>(result);
  static_cast<void>(why);
}

// Propagates a failed Result out of the enclosing function (which must return a Result whose
// error type accepts this one's).
#define KES_TRY(expr)                                              \
  do {                                                             \
    auto&& kes_try_result_ = (expr);                               \
    if (!kes_try_result_) {                                        \
      return ::kes::fail_with(std::move(kes_try_result_).error()); \
    }                                                              \
  } while (0)

}  // namespace kes
