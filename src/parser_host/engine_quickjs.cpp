// The engine seam on QuickJS.
#include <malloc.h>

#include <cmath>
#include <cstring>
#include <new>

#include "parser_host/engine.h"

extern "C" {
#include "quickjs.h"
}

namespace kes::parser_host {
namespace {

// QuickJS writes a lone surrogate as its own 3-byte form (ED A0..BF 80..BF), which is not UTF-8;
// every such triple becomes U+FFFD so no frame or log line carries invalid UTF-8.
std::string replace_lone_surrogates(const char* text, std::size_t size) {
  std::string out(text, size);
  // Testing i + 2 < size() rather than i < size() - 2 keeps texts shorter than three bytes from
  // wrapping the unsigned bound.
  for (std::size_t i = 0; i + 2 < out.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(out[i]);
    const auto b1 = static_cast<unsigned char>(out[i + 1]);
    // In valid UTF-8 a lead byte ED is followed by 80..9F, so a second byte of A0..BF marks a
    // surrogate. ED A0 80 (U+D800) becomes EF BF BD: three bytes for three, so the length and the
    // later positions do not move.
    if (b0 == 0xED && b1 >= 0xA0 && b1 <= 0xBF) out.replace(i, 3, "\xEF\xBF\xBD");
  }
  return out;
}

// The string conversion of the language; nullopt when the conversion throws (the exception is
// dropped).
std::optional<std::string> to_text(JSContext* ctx, JSValueConst value) {
  std::size_t size = 0;
  const char* text = JS_ToCStringLen(ctx, &size, value);
  if (text == nullptr) {
    // Taking the exception clears it from the context; left there, it would stay pending after a
    // conversion the caller treats as merely failed.
    JS_FreeValue(ctx, JS_GetException(ctx));
    return std::nullopt;
  }
  // Copied by length, since a script string may hold zero bytes, and before JS_FreeCString gives
  // the buffer back.
  std::string out = replace_lone_surrogates(text, size);
  JS_FreeCString(ctx, text);
  return out;
}

// The text of the pending exception: an Error's message and stack (the present ones, one line
// feed apart), else the thrown value's string conversion, else "".
std::string error_text(JSContext* ctx) {
  // This takes the exception out of the context, so the text can be had once per failure and
  // `thrown` must be freed here.
  JSValue thrown = JS_GetException(ctx);
  std::string out;
  bool have = false;
  if (JS_IsError(ctx, thrown)) {
    for (const char* key : {"message", "stack"}) {
      JSValue part = JS_GetPropertyStr(ctx, thrown, key);
      if (JS_IsException(part)) {
        JS_FreeValue(ctx, JS_GetException(ctx));
        // A getter for `message` or `stack` that throws costs only that part; the other one is
        // still tried.
        continue;
      }
      if (!JS_IsUndefined(part) && !JS_IsNull(part)) {
        if (auto text = to_text(ctx, part)) {
          // `have` is kept apart from out.empty(): an Error with an empty message still counts as
          // having one, so its stack follows after a line feed.
          if (have) out += '\n';
          out += *text;
          have = true;
        }
      }
      JS_FreeValue(ctx, part);
    }
  }
  // Reached for thrown values that are not Errors, such as `throw 42`, which gives "42", or a
  // Symbol, whose conversion itself throws and so gives "".
  if (!have) out = to_text(ctx, thrown).value_or("");
  JS_FreeValue(ctx, thrown);
  return out;
}

const char* kind_name(JSContext* ctx, JSValueConst v) {
  if (JS_IsUndefined(v)) return "undefined";
  if (JS_IsNull(v)) return "null";
  if (JS_IsBool(v)) return "boolean";
  if (JS_IsNumber(v)) return "number";
  if (JS_IsBigInt(ctx, v)) return "bigint";
  if (JS_IsSymbol(v)) return "symbol";
  // Functions and arrays are objects too, so both are tested before the plain object case.
  if (JS_IsFunction(ctx, v)) return "function";
  if (JS_IsArray(ctx, v) > 0) return "array";
  if (JS_IsObject(v)) return "object";
  return "value";
}

// A view of one call's arguments, built on the trampoline's stack. It borrows the engine's
// argument array and owns none of the values, so it must not outlive the call.
class QuickJsArgs final : public HostArgs {
 public:
  QuickJsArgs(JSContext* ctx, int argc, JSValueConst* argv) : ctx_(ctx), argc_(argc), argv_(argv) {}

  std::size_t size() const override { return static_cast<std::size_t>(argc_); }

  bool is_nullish(std::size_t i) const override {
    return i >= size() || JS_IsUndefined(argv_[i]) || JS_IsNull(argv_[i]);
  }

  Result<std::string> string(std::size_t i) const override {
    // The position in this text counts from one: a missing first argument (i = 0) is reported as
    // "missing argument 1".
    if (i >= size()) return kes::fail("missing argument " + std::to_string(i + 1));
    // The kind is tested first because to_text would convert any value, turning 42 into "42" or
    // running an object's own toString.
    if (!JS_IsString(argv_[i])) {
      return kes::fail(std::string("expected a string, got ") + kind_name(ctx_, argv_[i]));
    }
    auto text = to_text(ctx_, argv_[i]);
    if (!text) return kes::fail("the string could not be read");
    return *text;
  }

  Result<std::string, DataError> bytes(std::size_t i) const override {
    if (i >= size()) return kes::fail_with(DataError{DataFault::WrongKind, {}});
    JSValueConst v = argv_[i];
    if (JS_IsString(v)) {
      auto text = to_text(ctx_, v);
      if (!text) return kes::fail_with(DataError{DataFault::StringConversion, "out of memory"});
      return *text;
    }
    // Arrays come before the object test, since an array is an object as well and would otherwise
    // be taken for an unreadable buffer.
    if (JS_IsArray(ctx_, v) > 0) return array_bytes(v);
    if (JS_IsObject(v)) {
      std::size_t size = 0;
      // JS_GetArrayBuffer throws for anything but a usable ArrayBuffer, so a typed array such as
      // Uint8Array or a detached buffer ends as WrongKind, with the exception dropped.
      std::uint8_t* data = JS_GetArrayBuffer(ctx_, &size, v);
      if (data != nullptr) return std::string(reinterpret_cast<const char*>(data), size);
      JS_FreeValue(ctx_, JS_GetException(ctx_));
    }
    return kes::fail_with(DataError{DataFault::WrongKind, {}});
  }

  std::optional<std::string_view> buffer_view(std::size_t i) const override {
    if (i >= size()) return std::nullopt;
    JSValueConst v = argv_[i];
    // Screens out primitives and arrays before asking for a buffer, so no exception has to be
    // raised and dropped for them.
    if (!JS_IsObject(v) || JS_IsArray(ctx_, v) > 0) return std::nullopt;
    std::size_t length = 0;
    std::uint8_t* data = JS_GetArrayBuffer(ctx_, &length, v);
    if (data == nullptr) {
      JS_FreeValue(ctx_, JS_GetException(ctx_));
      return std::nullopt;
    }
    return std::string_view(reinterpret_cast<const char*>(data), length);
  }

 private:
  // Reads the elements through ordinary property access, which may run script getters. The length
  // is read once, so an array that shrinks meanwhile, or one with a hole like [1,,2], yields
  // undefined there and is refused as not a number.
  Result<std::string, DataError> array_bytes(JSValueConst array) const {
    auto element_error = [](std::string text) {
      return kes::fail_with(DataError{DataFault::ArrayElement, std::move(text)});
    };
    std::uint32_t length = 0;
    JSValue length_value = JS_GetPropertyStr(ctx_, array, "length");
    const int rc = JS_ToUint32(ctx_, &length, length_value);
    JS_FreeValue(ctx_, length_value);
    if (rc < 0) {
      JS_FreeValue(ctx_, JS_GetException(ctx_));
      return element_error("the array's length cannot be read");
    }
    std::string out;
    // One byte of output per element. If this cannot get memory, std::bad_alloc travels up to the
    // trampoline, which turns it into the engine's out-of-memory error.
    out.reserve(static_cast<std::size_t>(length));
    for (std::uint32_t k = 0; k < length; ++k) {
      JSValue element = JS_GetPropertyUint32(ctx_, array, k);
      if (JS_IsException(element)) {
        JS_FreeValue(ctx_, JS_GetException(ctx_));
        return element_error("element " + std::to_string(k) + " cannot be read");
      }
      if (!JS_IsNumber(element)) {
        std::string kind = kind_name(ctx_, element);
        JS_FreeValue(ctx_, element);
        return element_error("element " + std::to_string(k) + ": expected a number, got " + kind);
      }
      double d = 0;
      (void)JS_ToFloat64(ctx_, &d, element);
      JS_FreeValue(ctx_, element);
      // Truncation goes before the range test: 255.9 becomes 255 and -0.5 becomes zero, and both
      // pass, while 256, -1 and the infinities are refused. NaN has to be replaced first, as it
      // would fail every comparison.
      d = std::isnan(d) ? 0.0 : std::trunc(d);
      if (!(d >= 0 && d <= 255)) {
        return element_error("element " + std::to_string(k) + ": " + std::to_string(d) +
                             " is not a byte (0 to 255)");
      }
      // The value goes through unsigned char because 128..255 may not fit a signed char, and
      // converting an out-of-range double is undefined.
      out.push_back(static_cast<char>(static_cast<unsigned char>(d)));
    }
    return out;
  }

  JSContext* ctx_;
  int argc_;
  JSValueConst* argv_;
};

// The engine's allocator with its accounting (as the engine's own default keeps it), which also
// notes every allocation it had to refuse.
constexpr std::size_t kMallocOverhead = 8;

// `opaque` is the pointer Engine::create gives JS_NewRuntime2, the address of
// Impl::memory_refused, so the Impl has to outlive its runtime.
bool& refused_flag(JSMallocState* s) {
  return *static_cast<bool*>(s->opaque);
}

void* counted_malloc(JSMallocState* s, std::size_t size) {
  // The test uses the requested size, but the account below grows by what malloc really handed out
  // plus the overhead: a request for 20 bytes that gets 24 usable ones adds 32.
  if (s->malloc_size + size > s->malloc_limit) {
    refused_flag(s) = true;
    return nullptr;
  }
  void* p = std::malloc(size);
  if (p == nullptr) {
    refused_flag(s) = true;
    return nullptr;
  }
  s->malloc_count++;
  s->malloc_size += malloc_usable_size(p) + kMallocOverhead;
  return p;
}

void counted_free(JSMallocState* s, void* p) {
  if (p == nullptr) return;
  s->malloc_count--;
  // The usable size must be read before the block is freed, and the sum must mirror
  // counted_malloc's, or the account would drift from the heap.
  s->malloc_size -= malloc_usable_size(p) + kMallocOverhead;
  std::free(p);
}

void* counted_realloc(JSMallocState* s, void* p, std::size_t size) {
  if (p == nullptr) return size == 0 ? nullptr : counted_malloc(s, size);
  // Read before realloc, which may move the block and leave `p` invalid.
  const std::size_t old_size = malloc_usable_size(p);
  if (size == 0) {
    s->malloc_count--;
    s->malloc_size -= old_size + kMallocOverhead;
    std::free(p);
    return nullptr;
  }
  // Only the growth counts against the limit: with 1000 bytes in use, taking a block from 100 to
  // 140 is tested as 1040.
  if (s->malloc_size + size - old_size > s->malloc_limit) {
    refused_flag(s) = true;
    return nullptr;
  }
  void* moved = std::realloc(p, size);
  // A failed realloc leaves the old block allocated, so its share of the account stays as it is.
  if (moved == nullptr) {
    refused_flag(s) = true;
    return nullptr;
  }
  // The block count and overhead are unchanged because it is still one block. When it shrinks, the
  // unsigned difference wraps, and adding it still gives the right lower total.
  s->malloc_size += malloc_usable_size(moved) - old_size;
  return moved;
}

std::size_t usable_size(const void* p) {
  return malloc_usable_size(const_cast<void*>(p));
}

constexpr JSMallocFunctions kCountedMalloc = {counted_malloc, counted_free, counted_realloc,
                                              usable_size};

}  // namespace

// Everything one engine owns. The runtime holds a pointer to memory_refused and the context one to
// the Impl itself, so an Impl must stay at one address; Engine keeps it on the heap behind a
// unique_ptr.
struct Engine::Impl {
  // Set by the allocator (through the runtime's allocation state) and by host functions whose
  // own allocations failed.
  bool memory_refused = false;
  JSRuntime* runtime = nullptr;
  JSContext* context = nullptr;
  // A Ref is an index into this table, and each slot owns one reference to its value.
  std::vector<JSValue> values;
  // Slots emptied by release, which keep hands out again before the table grows; a Ref must
  // therefore not be used after its release.
  std::vector<Ref> free_slots;
  // Indexed by the `magic` number of each native function. Entries are only appended, so an index
  // stays right for the engine's life.
  std::vector<HostFunction> functions;

  // The order matters: values need the context to be freed, and the context needs its runtime. The
  // members go after this body, so the host functions and what they captured outlive the engine's
  // teardown. After a failed create the table is empty and the missing parts are skipped.
  ~Impl() {
    for (JSValue& v : values) JS_FreeValue(context, v);
    if (context != nullptr) JS_FreeContext(context);
    if (runtime != nullptr) JS_FreeRuntime(runtime);
  }

  // Takes over the caller's reference to `v`; the caller must not free it afterwards.
  Ref keep(JSValue v) {
    if (!free_slots.empty()) {
      const Ref slot = free_slots.back();
      free_slots.pop_back();
      values[slot] = v;
      return slot;
    }
    values.push_back(v);
    return values.size() - 1;
  }

  JSValue to_script(const HostValue& value) {
    JSContext* ctx = context;
    if (const auto* text = std::get_if<std::string>(&value)) {
      return JS_NewStringLen(ctx, text->data(), text->size());
    }
    if (const auto* bytes = std::get_if<ByteArray>(&value)) {
      JSValue array = JS_NewArray(ctx);
      if (JS_IsException(array)) return array;
      std::uint32_t k = 0;
      // Read as unsigned char so that byte FF reaches the script as 255, not -1.
      for (unsigned char b : bytes->bytes) {
        // JS_SetPropertyUint32 consumes the element even when it fails, so only the array is left
        // to free.
        if (JS_SetPropertyUint32(ctx, array, k++, JS_NewInt32(ctx, b)) < 0) {
          JS_FreeValue(ctx, array);
          return JS_EXCEPTION;
        }
      }
      return array;
    }
    if (const auto* list = std::get_if<NameList>(&value)) {
      JSValue array = JS_NewArray(ctx);
      if (JS_IsException(array)) return array;
      std::uint32_t k = 0;
      for (const std::string& name : list->names) {
        JSValue item = JS_NewStringLen(ctx, name.data(), name.size());
        if (JS_IsException(item) || JS_SetPropertyUint32(ctx, array, k++, item) < 0) {
          JS_FreeValue(ctx, array);
          return JS_EXCEPTION;
        }
      }
      return array;
    }
    // The std::monostate case: a host function with nothing to return gives undefined.
    return JS_UNDEFINED;
  }

  JSValue throw_into_script(const Throw& thrown) {
    JSContext* ctx = context;
    if (thrown.kind == Throw::Kind::TypeError) {
      // The message goes in as an argument, not as the format, so a percent sign in it is plain
      // text.
      return JS_ThrowTypeError(ctx, "%s", thrown.message.c_str());
    }
    // Built by the Error constructor so that the value carries its stack.
    JSValue global = JS_GetGlobalObject(ctx);
    JSValue constructor = JS_GetPropertyStr(ctx, global, "Error");
    JS_FreeValue(ctx, global);
    JSValue message = JS_NewStringLen(ctx, thrown.message.data(), thrown.message.size());
    JSValue error = JS_CallConstructor(ctx, constructor, 1, &message);
    JS_FreeValue(ctx, message);
    JS_FreeValue(ctx, constructor);
    if (JS_IsException(error)) return error;
    // JS_Throw takes over `error` and returns the exception marker that the trampoline must hand
    // back to the engine.
    return JS_Throw(ctx, error);
  }

  // The one C entry point for all host functions: the context's opaque pointer leads back to the
  // Impl, and `magic` picks the function that new_function stored.
  static JSValue trampoline(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int magic,
                            JSValue*) {
    auto* self = static_cast<Impl*>(JS_GetContextOpaque(ctx));
    // A host function that cannot get memory (the process's address-space limit) throws the
    // engine's own out-of-memory error instead of unwinding through the engine.
    try {
      QuickJsArgs args(ctx, argc, argv);
      HostResult result = self->functions[static_cast<std::size_t>(magic)](args);
      if (!result) return self->throw_into_script(result.error());
      return self->to_script(*result);
    } catch (const std::bad_alloc&) {
      // This allocation failed outside the counting allocator, which never saw it. The mark also
      // stays if the script catches the error.
      self->memory_refused = true;
      return JS_ThrowOutOfMemory(ctx);
    }
  }
};

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Engine::~Engine() = default;

Result<std::unique_ptr<Engine>, Engine::CreateError> Engine::create(std::size_t memory_limit) {
  auto impl = std::make_unique<Impl>();
  impl->runtime = JS_NewRuntime2(&kCountedMalloc, &impl->memory_refused);
  // On this and the next early return, Impl's destructor frees whatever was already created.
  if (impl->runtime == nullptr) {
    return kes::fail_with(CreateError{Stage::Runtime, "out of memory"});
  }
  // Set before the context is made, so the built-in objects count against the limit too.
  JS_SetMemoryLimit(impl->runtime, memory_limit);
  impl->context = JS_NewContext(impl->runtime);
  if (impl->context == nullptr) {
    return kes::fail_with(CreateError{Stage::Context, "out of memory"});
  }
  JS_SetContextOpaque(impl->context, impl.get());
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<Engine>(new Engine(std::move(impl)));
}

Result<Engine::Ref> Engine::new_function(std::string_view name, HostFunction function) {
  JSContext* ctx = impl_->context;
  const int index = static_cast<int>(impl_->functions.size());
  impl_->functions.push_back(std::move(function));
  // The declared length of zero means the engine does not pad missing arguments, so argc is what
  // the script really passed; QuickJsArgs checks indexes against it.
  JSValue f = JS_NewCFunctionData(ctx, &Impl::trampoline, 0, index, 0, nullptr);
  if (JS_IsException(f)) return kes::fail(error_text(ctx));
  JSValue name_value = JS_NewStringLen(ctx, name.data(), name.size());
  // Configurable but neither writable nor enumerable, as `name` is on the language's own
  // functions. The call consumes name_value whatever its outcome.
  if (JS_DefinePropertyValueStr(ctx, f, "name", name_value, JS_PROP_CONFIGURABLE) < 0) {
    JS_FreeValue(ctx, f);
    return kes::fail(error_text(ctx));
  }
  return impl_->keep(f);
}

Result<Engine::Ref> Engine::new_object() {
  JSValue object = JS_NewObject(impl_->context);
  if (JS_IsException(object)) return kes::fail(error_text(impl_->context));
  return impl_->keep(object);
}

Result<Engine::Ref> Engine::new_string(std::string_view text) {
  JSValue value = JS_NewStringLen(impl_->context, text.data(), text.size());
  if (JS_IsException(value)) return kes::fail(error_text(impl_->context));
  return impl_->keep(value);
}

Result<void> Engine::set_property(Ref object, std::string_view name, Ref value) {
  JSContext* ctx = impl_->context;
  const std::string key(name);
  // The setter consumes a reference, so it gets a duplicate and the slot keeps its own; without
  // that, a later release would free the value a second time.
  if (JS_SetPropertyStr(ctx, impl_->values[object], key.c_str(),
                        JS_DupValue(ctx, impl_->values[value])) < 0) {
    return kes::fail(error_text(ctx));
  }
  return {};
}

Result<void> Engine::set_global(std::string_view name, Ref value) {
  JSContext* ctx = impl_->context;
  JSValue global = JS_GetGlobalObject(ctx);
  const std::string key(name);
  const int rc =
      JS_SetPropertyStr(ctx, global, key.c_str(), JS_DupValue(ctx, impl_->values[value]));
  JS_FreeValue(ctx, global);
  if (rc < 0) return kes::fail(error_text(ctx));
  return {};
}

void Engine::release(Ref value) {
  JS_FreeValue(impl_->context, impl_->values[value]);
  // Leaves a harmless value in the slot, so the destructor's sweep does not free the old one
  // again. Release a Ref once only: a second time would list the slot twice, and two later values
  // would share it.
  impl_->values[value] = JS_UNDEFINED;
  impl_->free_slots.push_back(value);
}

Result<void> Engine::eval_script(std::string_view text, std::string_view file_name) {
  if (text.find('\0') != std::string_view::npos) {
    return kes::fail("the script text holds a zero byte");
  }
  JSContext* ctx = impl_->context;
  // Cleared for each run, so memory_exhausted() must be asked before the next eval_script or call.
  impl_->memory_refused = false;
  const std::string source(text);  // the engine reads up to a terminating zero
  const std::string name(file_name);
  JSValue result = JS_Eval(ctx, source.c_str(), source.size(), name.c_str(),
                           JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT);
  if (JS_IsException(result)) return kes::fail(error_text(ctx));
  JS_FreeValue(ctx, result);
  return {};
}

// Looks the handler up afresh on each call, so it sees what the script has assigned by then. The
// Ref keeps that function alive until the caller releases it.
std::optional<Engine::Ref> Engine::find_handler() {
  JSContext* ctx = impl_->context;
  JSValue global = JS_GetGlobalObject(ctx);
  JSValue host = JS_GetPropertyStr(ctx, global, "host");
  JS_FreeValue(ctx, global);
  // A getter that throws counts as no handler.
  auto drop_exception = [ctx](JSValue v) {
    if (JS_IsException(v)) JS_FreeValue(ctx, JS_GetException(ctx));
  };
  drop_exception(host);
  std::optional<Ref> handler;
  if (JS_IsObject(host)) {
    JSValue on_event = JS_GetPropertyStr(ctx, host, "onEvent");
    drop_exception(on_event);
    if (JS_IsFunction(ctx, on_event)) {
      // Ownership passes to the table here, which is why only the other branch frees on_event.
      handler = impl_->keep(on_event);
    } else {
      JS_FreeValue(ctx, on_event);
    }
  }
  JS_FreeValue(ctx, host);
  return handler;
}

Result<Engine::Ref> Engine::parse_json(std::string_view text) {
  JSContext* ctx = impl_->context;
  // Copied because JS_ParseJSON needs a zero byte after the text, which a string_view does not
  // promise. "event" is the file name that syntax errors show.
  const std::string source(text);
  JSValue value = JS_ParseJSON(ctx, source.c_str(), source.size(), "event");
  if (JS_IsException(value)) return kes::fail(error_text(ctx));
  return impl_->keep(value);
}

Result<void> Engine::call(Ref function, Ref argument) {
  JSContext* ctx = impl_->context;
  impl_->memory_refused = false;
  // JS_Call only borrows its arguments, so the slot still owns the value and the caller still has
  // to release it.
  JSValue arg = impl_->values[argument];
  JSValue result = JS_Call(ctx, impl_->values[function], JS_UNDEFINED, 1, &arg);
  if (JS_IsException(result)) return kes::fail(error_text(ctx));
  JS_FreeValue(ctx, result);
  return {};
}

bool Engine::memory_exhausted() const {
  return impl_->memory_refused;
}

}  // namespace kes::parser_host
