// The three envelopes of huddle traffic: plain text frames (one JSON object whose "kind" names the
// message), content frames ({"d": Base64 of the sealed body, "kind"}) and binary frames (tag byte,
// 4-byte big-endian header length, compact JSON header, sealed chunk). JSON on the wire is compact
// with members in byte order of their keys. Stateless; any thread may call.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "json/json.h"
#include "mod_huddle/crypto.h"

namespace kes::mod_huddle::wire {

// The nonce that opens a sealed value: fresh for every seal.
using SealNonce = std::array<std::uint8_t, 12>;

struct DecodedFrame {
  std::string kind;
  // The opened inner JSON of a content frame, or the whole object of a plain frame.
  json::Value body;
  // A content frame's seal nonce; none for a plain frame.
  std::optional<SealNonce> nonce;
};

struct BinaryFrame {
  std::uint8_t tag = 0;
  json::Value header;
  Bytes payload;
};

// {"kind": kind} merged with the members of an object body (a body "kind" wins).
std::string encode_frame(std::string_view kind, const json::Value& body);
// The kind alone: "帧 JSON 解析失败: {}" or "帧缺 kind".
Result<std::string> decode_frame(std::string_view text);
Result<std::string> encode_content_frame(const Key& key, std::string_view kind,
                                         const json::Value& body);
// Plain and content frames alike; without a key a content frame fails with
// "收到内容型帧 {} 但尚无传输钥".
Result<DecodedFrame> decode_content_frame(const std::optional<Key>& key, std::string_view text);
Result<Bytes> encode_binary_frame(const Key& key, std::uint8_t tag, const json::Value& header,
                                  ByteView chunk);
Result<BinaryFrame> decode_binary_frame(const Key& key, ByteView message);
// The same opening with the chunk written into `payload` (its storage reused); gives the header.
Result<json::Value> open_binary_frame(const Key& key, ByteView message, Bytes& payload);
// The clear header alone, read without the key (what decode_binary_frame reads first).
Result<json::Value> decode_binary_header(ByteView message);

// The seal nonces of the content frames one session took: a frame that comes again as it was (a
// replay) is told apart from a new one, whose seal has a fresh nonce. Holds the latest
// 2 x kGeneration nonces; one older than that goes unnoticed. Ordered sets: a member picks its
// nonces, so a hash table could be fed collisions.
class ReplayGuard {
 public:
  static constexpr std::size_t kGeneration = std::size_t{1} << 18;
  // True the first time a nonce is offered.
  bool first_sight(const SealNonce& nonce);

 private:
  std::set<SealNonce> current_, previous_;
};

// Buffers for binary frames and file chunks, handed back once a frame has been written or a chunk
// stored: a file moves through several such buffers per chunk, and taking fresh heap pages for
// each one costs more than the copy into it. `take_buffer` gives `size` bytes of unspecified
// content; `recycle` keeps a chunk-sized buffer for the next taker (others are simply freed).
Bytes take_buffer(std::size_t size);
void recycle(Bytes&& buffer);

}  // namespace kes::mod_huddle::wire
