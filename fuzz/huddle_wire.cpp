// Huddle frames from a peer: text and binary frames are read under a fixed key without crashing,
// a frame that reads as content opens to a value that writes back, and a file chunk whose header
// is the input opens again whole.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.h"
#include "mod_huddle/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kes::mod_huddle;
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)wire::decode_frame(text);
  (void)wire::decode_content_frame(std::nullopt, text);
  if (auto frame = wire::decode_content_frame(key, text)) (void)kes::json::to_string(frame->body);
  (void)wire::decode_binary_frame(key, ByteView(data, size));
  (void)wire::decode_binary_header(ByteView(data, size));
  // A file chunk whose header is the input: what is sealed opens again whole, header included.
  if (auto header = kes::json::parse(text)) {
    if (auto frame = wire::encode_binary_frame(key, 1, *header, ByteView(data, size))) {
      auto back = wire::decode_binary_frame(key, *frame);
      if (!back || back->tag != 1 || back->payload.size() != size) std::abort();
      if (kes::json::to_string(back->header) != kes::json::to_string(*header)) std::abort();
    }
  }
  return 0;
}
