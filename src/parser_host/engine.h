// The script engine as the parser child uses it: one runtime and one context per session, native
// host functions, plain objects, strict classic scripts, the engine's JSON parser and calls of
// the script's event handler. The engine's own types stay in engine_quickjs.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.h"

namespace kes::parser_host {

// What a host function throws into the script: an Error with a fixed message, or a TypeError
// for an argument of the wrong kind (the engine's own texts).
struct Throw {
  enum class Kind { Error, TypeError };
  Kind kind = Kind::Error;
  std::string message;
};

// Why writeCache's data could not be turned into bytes.
enum class DataFault { StringConversion, ArrayElement, ArrayBufferUnreadable, WrongKind };
struct DataError {
  DataFault fault;
  std::string text;  // the engine's conversion text, where there is one
};

// One call's arguments, read through the engine.
class HostArgs {
 public:
  virtual ~HostArgs() = default;
  virtual std::size_t size() const = 0;
  // Absent, undefined or null.
  virtual bool is_nullish(std::size_t i) const = 0;
  // A script string as UTF-8 (a lone surrogate becomes U+FFFD); any other value is refused with
  // the engine's conversion text, nothing is coerced.
  virtual Result<std::string> string(std::size_t i) const = 0;
  // writeCache's data: a string's UTF-8, a plain array of numbers 0..255 (fractions truncated,
  // NaN as 0), or the bytes of an ArrayBuffer that is not detached.
  virtual Result<std::string, DataError> bytes(std::size_t i) const = 0;
  // The bytes of an ArrayBuffer that is not detached, in place (valid until the call returns):
  // written without a copy, so a large buffer costs the child nothing more. None for any other
  // value.
  virtual std::optional<std::string_view> buffer_view(std::size_t i) const = 0;
};

// What a host function hands back to the script.
struct ByteArray {
  std::string bytes;  // becomes a plain Array of numbers 0..255
};
struct NameList {
  std::vector<std::string> names;  // becomes a plain Array of strings
};
using HostValue = std::variant<std::monostate, std::string, ByteArray, NameList>;
using HostResult = Result<HostValue, Throw>;
using HostFunction = std::function<HostResult(const HostArgs&)>;

class Engine {
 public:
  // A value the engine keeps alive until it is released or the engine ends.
  using Ref = std::size_t;

  enum class Stage { Runtime, Context };
  struct CreateError {
    Stage stage;
    std::string text;
  };
  // The most a script's heap may take.
  static constexpr std::size_t kMemoryLimit = 256 * 1024 * 1024;
  // A new runtime and a context with every standard built-in object; its heap may take at most
  // `memory_limit` bytes. No stack or interrupt limit is set.
  static Result<std::unique_ptr<Engine>, CreateError> create(
      std::size_t memory_limit = kMemoryLimit);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Result<Ref> new_function(std::string_view name, HostFunction function);
  Result<Ref> new_object();
  Result<Ref> new_string(std::string_view text);
  Result<void> set_property(Ref object, std::string_view name, Ref value);
  Result<void> set_global(std::string_view name, Ref value);
  void release(Ref value);

  // Evaluates a classic script in strict mode under `file_name`; failure gives the script's
  // error text (see error_text).
  Result<void> eval_script(std::string_view text, std::string_view file_name);
  // The function at the global host.onEvent, if there is one.
  std::optional<Ref> find_handler();
  // The value of a JSON text, built by the engine's JSON parser.
  Result<Ref> parse_json(std::string_view text);
  // Calls `function` with one argument and an undefined `this`; the result is dropped.
  Result<void> call(Ref function, Ref argument);

  // Whether an allocation was refused (the heap's limit, or the process's own) since the last
  // eval_script or call began. The engine's state is then not to be trusted to end cleanly.
  bool memory_exhausted() const;

 private:
  struct Impl;
  explicit Engine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kes::parser_host
