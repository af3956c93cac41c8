/*
 * Serves the packed front end: a request path is cut, decoded and turned into candidate keys, and
 * the first key whose stream unpacks supplies the bytes and content type. AssetTable finds a key
 * by binary search over a sorted index while its entries stay in their given order. Nothing
 * unpacked is cached, so each hit pays for a fresh decompression.
 */
#include "context/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "context/asset_data.h"
#include "url/url.h"

namespace kes::context {

std::optional<std::string> unpack_brotli(std::string_view stored) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::string out;
  out.reserve(stored.size());
  // The decoder advances next_in and available_in itself, so they live outside the loop; the
  // output window starts afresh each round.
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stored.data());
  std::size_t available_in = stored.size();
  std::array<std::uint8_t, 4096> step;
  for (;;) {
    std::uint8_t* next_out = step.data();
    std::size_t available_out = step.size();
    BrotliDecoderResult rc = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                           &available_out, &next_out, nullptr);
    // Output is kept before the result is judged, because the final step may carry bytes too. A
    // 10,000-byte file can arrive as 4,096, 4,096 and 1,808.
    out.append(reinterpret_cast<const char*>(step.data()), step.size() - available_out);
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // Bytes after the end of the stream mean the stored data is not what was packed.
    if (rc == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0) return out;
    // All the input was offered at once, so a request for more input means a truncated stream.
    return std::nullopt;  // broken, truncated or followed by stray bytes
  }
}

AssetTable::AssetTable(std::vector<AssetEntry> entries) : entries_(std::move(entries)) {
  // Sorting indices leaves entries() in table order. The sort must be stable: repeated keys then
  // keep that order, and the lower_bound in get() lands on the first of them.
  by_key_.resize(entries_.size());
  for (std::size_t i = 0; i < by_key_.size(); ++i) by_key_[i] = i;
  std::stable_sort(by_key_.begin(), by_key_.end(), [this](std::size_t a, std::size_t b) {
    return entries_[a].key < entries_[b].key;
  });
}

AssetTable AssetTable::embedded() {
  std::vector<AssetEntry> entries;
  const std::string_view blob = asset_data::blob();
  for (const auto& f : asset_data::files())
    entries.push_back(AssetEntry{f.key, blob.substr(f.offset, f.size)});
  return AssetTable(std::move(entries));
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  auto it =
      std::lower_bound(by_key_.begin(), by_key_.end(), key,
                       [this](std::size_t i, std::string_view k) { return entries_[i].key < k; });
  // lower_bound gives the first key not less than the wanted one, which may be a different key,
  // hence the equality test.
  if (it == by_key_.end() || entries_[*it].key != key) return std::nullopt;
  return unpack_brotli(entries_[*it].stored);
}

std::vector<std::string> AssetTable::policy_digests(std::string_view) const {
  return {};
}

std::string_view content_type_for(std::string_view key) {
  // Only the last path segment is searched for a dot, so "/v1.2/readme" has no extension, and
  // "app.min.JS" yields "js" once lowered.
  std::size_t slash = key.rfind('/');
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},        {"htm", "text/html"},     {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},      {"json", "application/json"},
      {"map", "application/json"},  {"svg", "image/svg+xml"}, {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},   {"gif", "image/gif"},
      {"webp", "image/webp"},       {"ico", "image/x-icon"},  {"woff", "font/woff"},
      {"woff2", "font/woff2"},      {"ttf", "font/ttf"},      {"otf", "font/otf"},
      {"wasm", "application/wasm"}, {"txt", "text/plain"},
  };
  // The types are string literals, so the returned view stays valid after the call.
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_app_path(const AssetTable& table, std::string_view path) {
  // A raw path holds no "?" or "#" of its own: whatever follows one is the query or fragment.
  path = path.substr(0, path.find_first_of("?#"));
  // Cutting and trimming come before decoding, so an encoded "%3F" or a final "%2F" stays part of
  // the name. A bare "/" becomes empty here and ends up as "/index.html".
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = url::percent_decode(path);
  if (decoded.empty()) decoded = "index.html";
  std::string key = decoded.front() == '/' ? decoded : "/" + decoded;

  // "/about" tries "/about", "/about.html", "/about/index.html" and then "/index.html". A stream
  // that does not unpack is passed over like a missing key. The type follows the candidate that
  // was found, so a missing "/x.js" answered by the index page is sent as "text/html".
  for (const std::string& candidate :
       {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (auto bytes = table.get(candidate))
      return ServedAsset{std::move(*bytes), content_type_for(candidate)};
  }
  return std::nullopt;
}

}  // namespace kes::context
