// Huddle frames from a peer: text and binary frames are read under a fixed key without crashing,
// and a frame that reads as content opens to a value that writes back.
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
  return 0;
}
