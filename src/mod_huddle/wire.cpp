#include "mod_huddle/wire.h"

#include <algorithm>
#include <mutex>

#include "util/base64.h"

namespace kes::mod_huddle::wire {
namespace {

Result<json::Value> parse_frame(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail("帧 JSON 解析失败: " + value.error());
  return value;
}

const std::string* kind_of(const json::Value& value) {
  if (!value.is_object()) return nullptr;
  const json::Value* kind = value.find("kind");
  if (!kind || !kind->is_string()) return nullptr;
  return &kind->as_string();
}

ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string encode_frame(std::string_view kind, const json::Value& body) {
  json::Object frame{{"kind", json::Value(kind)}};
  if (body.is_object()) {
    for (const auto& [key, value] : body.as_object()) frame.set(key, value);
  }
  return json::to_string(json::Value(std::move(frame)));
}

Result<std::string> decode_frame(std::string_view text) {
  auto value = parse_frame(text);
  if (!value) return fail(std::move(value).error());
  const std::string* kind = kind_of(*value);
  if (!kind) return fail("帧缺 kind");
  return *kind;
}

Result<std::string> encode_content_frame(const Key& key, std::string_view kind,
                                         const json::Value& body) {
  const std::string inner = json::to_string(body);
  auto sealed = crypto::encrypt(key, bytes_of(inner));
  if (!sealed) return fail(std::move(sealed).error());
  return encode_frame(kind, json::Value(json::Object{{"d", json::Value(base64::encode(*sealed))}}));
}

Result<DecodedFrame> decode_content_frame(const std::optional<Key>& key, std::string_view text) {
  auto value = parse_frame(text);
  if (!value) return fail(std::move(value).error());
  const std::string* kind = kind_of(*value);
  if (!kind) return fail("帧缺 kind");
  const json::Value* d = value->find("d");
  if (!d || !d->is_string()) return DecodedFrame{*kind, std::move(*value)};
  if (!key) return fail("收到内容型帧 " + *kind + " 但尚无传输钥");
  auto sealed = base64::decode(d->as_string());
  if (!sealed) return fail("内容型帧 base64 失败: " + sealed.error());
  auto plain = crypto::decrypt(*key, *sealed);
  if (!plain) return fail(std::move(plain).error());
  auto inner =
      json::parse(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (!inner) return fail("内容型帧解密后 JSON 解析失败: " + inner.error());
  SealNonce nonce{};
  std::copy_n(sealed->begin(), nonce.size(), nonce.begin());  // opened, so it holds one
  return DecodedFrame{*kind, std::move(*inner), nonce};
}

bool ReplayGuard::first_sight(const SealNonce& nonce) {
  if (previous_.contains(nonce) || !current_.insert(nonce).second) return false;
  if (current_.size() >= kGeneration) {
    previous_ = std::move(current_);
    current_.clear();
  }
  return true;
}

Result<Bytes> encode_binary_frame(const Key& key, std::uint8_t tag, const json::Value& header,
                                  ByteView chunk) {
  const std::string head = json::to_string(header);
  // The chunk is sealed straight into the frame: no second buffer, no copy of the ciphertext.
  Bytes out = take_buffer(5 + head.size() + chunk.size() + crypto::kSealOverhead);
  out[0] = tag;
  const auto h = static_cast<std::uint32_t>(head.size());
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<std::uint8_t>(h >> (24 - 8 * i));
  std::copy(head.begin(), head.end(), out.begin() + 5);
  auto sealed = crypto::seal_into(key, chunk, std::span(out).subspan(5 + head.size()));
  if (!sealed) return fail(std::move(sealed).error());
  return out;
}

namespace {
// The header's length when the message holds it whole.
Result<std::size_t> binary_header_length(ByteView message) {
  if (message.size() <= 4) return fail("二进制帧过短");
  const std::uint64_t h = (std::uint64_t{message[1]} << 24) | (std::uint64_t{message[2]} << 16) |
                          (std::uint64_t{message[3]} << 8) | std::uint64_t{message[4]};
  if (5 + h > message.size()) return fail("二进制帧头长越界");
  return static_cast<std::size_t>(h);
}
}  // namespace

Result<json::Value> decode_binary_header(ByteView message) {
  auto h = binary_header_length(message);
  if (!h) return fail(std::move(h).error());
  auto header =
      json::parse(std::string_view(reinterpret_cast<const char*>(message.data() + 5), *h));
  if (!header) return fail("二进制帧头解析失败: " + header.error());
  return header;
}

Result<BinaryFrame> decode_binary_frame(const Key& key, ByteView message) {
  BinaryFrame frame;
  auto header = open_binary_frame(key, message, frame.payload);
  if (!header) return fail(std::move(header).error());
  frame.tag = message[0];
  frame.header = std::move(*header);
  return frame;
}

Result<json::Value> open_binary_frame(const Key& key, ByteView message, Bytes& payload) {
  auto header = decode_binary_header(message);
  if (!header) return fail(std::move(header).error());
  auto opened =
      crypto::open_into(key, message.subspan(5 + *binary_header_length(message)), payload);
  if (!opened) return fail(std::move(opened).error());
  return header;
}

namespace {

// Enough for every chunk in flight between the transfer windows; a file chunk's frame fits well
// inside the largest size kept.
constexpr std::size_t kKeptBuffers = 128;
constexpr std::size_t kKeptBufferMin = 16 * 1024;
constexpr std::size_t kKeptBufferMax = 80 * 1024;

struct BufferPool {
  std::mutex mutex;
  std::vector<Bytes> free;
};

BufferPool& buffer_pool() {
  static BufferPool* const pool = new BufferPool;  // outlives threads still handing buffers back
  return *pool;
}

}  // namespace

Bytes take_buffer(std::size_t size) {
  Bytes buffer;
  if (size >= kKeptBufferMin && size <= kKeptBufferMax) {
    BufferPool& pool = buffer_pool();
    std::lock_guard lock(pool.mutex);
    if (!pool.free.empty()) {
      buffer = std::move(pool.free.back());
      pool.free.pop_back();
    }
  }
  buffer.resize(size);
  return buffer;
}

void recycle(Bytes&& buffer) {
  Bytes taken = std::move(buffer);
  if (taken.capacity() < kKeptBufferMin || taken.capacity() > kKeptBufferMax) return;
  BufferPool& pool = buffer_pool();
  std::lock_guard lock(pool.mutex);
  if (pool.free.size() < kKeptBuffers) pool.free.push_back(std::move(taken));
}

}  // namespace kes::mod_huddle::wire
