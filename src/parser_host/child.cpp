// The parser child's frame loop: handshake, session start, exit paths.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>

#include "parser_host/child_internal.h"
#include "plugin_frame/plugin_frame.h"
#include "util/os_error.h"
#include "util/unicode.h"

namespace kes::parser_host {
namespace {

constexpr std::uint64_t kProtocol = 1;
constexpr std::string_view kTokenVariable = "QKES_PARSER_TOKEN";
constexpr std::string_view kTokenMismatch = "握手令牌不匹配（拒绝伪调用）";
// The child's whole address space: its program and libraries, the engine's heap (Engine's limit)
// and the copies host functions make of what they read and send.
constexpr rlim_t kAddressSpaceLimit = rlim_t{1} << 30;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer reserves terabytes of address space (its shadow memory and its heap) before main, so
// under one the limit counts from what is mapped when the child starts.
rlim_t address_space_limit() {
  std::ifstream statm("/proc/self/statm");
  rlim_t mapped_pages = 0;
  if (!(statm >> mapped_pages)) return RLIM_INFINITY;
  return mapped_pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + kAddressSpaceLimit;
}
#else
rlim_t address_space_limit() {
  return kAddressSpaceLimit;
}
#endif

const std::string* string_member(const json::Value& frame, std::string_view key) {
  const json::Value* v = frame.find(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

// The expected token, read now; empty when unset, empty or not UTF-8 (no token then passes).
std::string expected_token() {
  const char* value = std::getenv(std::string(kTokenVariable).c_str());
  if (value == nullptr || !is_valid_utf8(value)) return {};
  return value;
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::string> read_script(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return kes::fail(os_error_text(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return kes::fail(os_error_text(errno));
  std::string script = std::move(text).str();
  if (!is_valid_utf8(script)) return kes::fail("stream did not contain valid UTF-8");
  return script;
}

class FrameLoop {
 public:
  explicit FrameLoop(const Streams& streams) : output_(streams) {}

  int run() {
    // Past the address-space limit an allocation outside the engine fails: the child ends.
    try {
      return loop();
    } catch (const std::bad_alloc&) {
      return fatal("内存不足");
    }
  }

 private:
  int loop() {
    for (;;) {
      auto payload = plugin_frame::read_frame(output_.input());
      if (!payload) return fatal("读帧失败: " + payload.error());
      auto frame = json::parse(*payload);
      if (!frame) return fatal("帧解析失败: " + frame.error());
      const std::string* type_member = string_member(*frame, "type");
      const std::string type = type_member != nullptr ? *type_member : std::string();
      if (type == "hello") {
        if (auto failed = handshake(*frame); failed) return *failed;
      } else if (type == "open") {
        if (!handshake_passed_) return fatal(std::string(kTokenMismatch));
        if (auto failed = start_session(*frame); failed) return *failed;
      } else if (type == "abort") {
        return 0;
      } else {
        return fatal("未知帧类型: " + type);
      }
    }
  }

  int fatal(const std::string& message) {
    output_.write_line("[parser-host] " + message);
    return 1;
  }

  // Returns the exit status when the handshake ends the child.
  std::optional<int> handshake(const json::Value& frame) {
    const std::string expected = expected_token();
    const std::string* offered = string_member(frame, "token");
    if (expected.empty() || offered == nullptr || *offered != expected) {
      return fatal(std::string(kTokenMismatch));
    }
    std::uint64_t protocol = 0;
    if (const json::Value* p = frame.find("protocol"); p != nullptr && p->is_u64()) {
      protocol = p->as_u64();
    }
    if (protocol > kProtocol) {
      return fatal("协议版本 " + std::to_string(protocol) + " 高于宿主支持 " +
                   std::to_string(kProtocol));
    }
    json::Object ack{{"protocol", json::Value(kProtocol)}, {"type", json::Value("ack")}};
    if (auto sent = output_.send_frame(json::Value(std::move(ack))); !sent) {
      return fatal("ack 写入失败: " + sent.error());
    }
    handshake_passed_ = true;
    return std::nullopt;
  }

  std::optional<int> start_session(const json::Value& frame) {
    SessionContext context;
    auto required = [&](std::string_view key, std::string& into) {
      const std::string* v = string_member(frame, key);
      if (v == nullptr) return false;
      into = *v;
      return true;
    };
    auto missing = [&](std::string_view key) {
      return fatal("open 帧缺少字段: " + std::string(key));
    };
    if (!required("session_id", context.session_id)) return missing("session_id");
    if (!required("allowed_dir", context.allowed_dir)) return missing("allowed_dir");
    if (!required("cache_dir", context.cache_dir)) return missing("cache_dir");
    if (!is_folder(context.allowed_dir)) return fatal("允许读取目录不存在: " + context.allowed_dir);
    if (!is_folder(context.cache_dir)) return fatal("缓存目录不存在: " + context.cache_dir);
    if (!required("parser", context.parser)) return missing("parser");
    if (!is_regular_file(context.parser)) return fatal("解析脚本不存在: " + context.parser);
    if (const json::Value* list = frame.find("permissions"); list != nullptr && list->is_array()) {
      for (const json::Value& item : list->as_array()) {
        if (!item.is_string()) continue;
        if (item.as_string() == "read-file") context.can_read = true;
        if (item.as_string() == "write-cache") context.can_write = true;
      }
    }
    // The folder's bounds, when the host names them.
    if (const json::Value* v = frame.find("cache_limit"); v != nullptr && v->is_u64())
      context.cache_limit = v->as_u64();
    if (const json::Value* v = frame.find("disk_reserve"); v != nullptr && v->is_u64())
      context.disk_reserve = v->as_u64();
    if (!required("plugin_id", context.plugin_id)) return missing("plugin_id");
    if (!required("file_path", context.file_path)) return missing("file_path");
    if (!required("file_name", context.file_name)) return missing("file_name");

    const std::string session_id = context.session_id;
    bool out_of_memory = false;
    if (auto failed = run_session(std::move(context), out_of_memory); !failed) {
      output_.write_error_frame(session_id, failed.error());
      if (out_of_memory) {
        // An engine that ran out of memory may not end cleanly, so it is never freed: the child
        // ends here and the system takes its memory back. No exit handler runs either: none has
        // anything to save (frames and lines are written straight to their descriptors), and a
        // leak checker's would walk the whole abandoned heap and report it as lost.
        fatal(failed.error());
        ::_exit(1);
      }
    }
    return std::nullopt;
  }

  Result<void> run_session(SessionContext context, bool& out_of_memory) {
    auto script = read_script(context.parser);
    if (!script) return kes::fail("读取解析脚本失败: " + script.error());
    auto engine = Engine::create();
    if (!engine) {
      const auto& e = engine.error();
      return kes::fail((e.stage == Engine::Stage::Runtime ? "QuickJS 运行时创建失败: "
                                                          : "QuickJS 上下文创建失败: ") +
                       e.text);
    }
    auto session = std::make_shared<SharedSession>();
    session->context = std::move(context);
    // The engine goes (and with it every function's hold on the session) before the error
    // frame is sent.
    auto ran = run_script(**engine, *script, session, output_);
    if (!ran && (*engine)->memory_exhausted()) {
      out_of_memory = true;
      // Left unfreed on purpose: freeing an engine that ran out of memory may not end cleanly,
      // and the child ends right after this (see start_session).
      (void)engine->release();
      return ran;
    }
    engine->reset();
    return ran;
  }

  ChildOutput output_;
  bool handshake_passed_ = false;
};

}  // namespace

Result<void> ChildOutput::send_frame(const json::Value& frame) {
  std::lock_guard hold(out_lock_);
  return plugin_frame::write_frame(streams_.out, frame);
}

void ChildOutput::write_error_frame(std::string_view session_id, std::string_view message) {
  json::Object frame{{"message", json::Value(message)},
                     {"session_id", json::Value(session_id)},
                     {"type", json::Value("error")}};
  kes::ignore(send_frame(json::Value(std::move(frame))),
              "a host that no longer reads has ended the session");
}

void ChildOutput::write_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(streams_.err, rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // nowhere left to report to
    }
  }
}

int run_child(const Streams& streams) {
  FrameLoop loop(streams);
  return loop.run();
}

int run() {
  // A host that has gone away must show up as a failed write, not end the child by a signal.
  ::signal(SIGPIPE, SIG_IGN);
  // A limit of its own, so a script that allocates without end fails here instead of bringing
  // the system's out-of-memory killer onto some other process.
  const rlim_t limit = address_space_limit();
  const rlimit address_space{limit, limit};
  (void)::setrlimit(RLIMIT_AS, &address_space);
  return run_child(Streams{});
}

}  // namespace kes::parser_host

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The child lives on failing allocations: past its address-space limit malloc returns null and
// operator new throws std::bad_alloc, which the frame loop and the host functions turn into the
// memory error. A sanitizer's allocator ends the process instead, and its operator new does so even
// when told to return null; so a sanitized program returns null from malloc and brings its own
// operator new and delete, over the sanitizer's malloc (which still checks every block). The
// environment's ASAN_OPTIONS or TSAN_OPTIONS still win over this default.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
#else
extern "C" const char* __tsan_default_options() {
  return "allocator_may_return_null=1";
}
#endif

namespace {

void* allocate(std::size_t size, std::size_t alignment) noexcept {
  if (size == 0) size = 1;
  if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
  void* p = nullptr;
  return ::posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
}

void* allocate_or_throw(std::size_t size, std::size_t alignment) {
  for (;;) {
    if (void* p = allocate(size, alignment)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

constexpr std::size_t kPlain = 0;

}  // namespace

void* operator new(std::size_t size) {
  return allocate_or_throw(size, kPlain);
}
void* operator new[](std::size_t size) {
  return allocate_or_throw(size, kPlain);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate_or_throw(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate_or_throw(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, kPlain);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, kPlain);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
#endif
