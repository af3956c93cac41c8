// The front end packed into the program: every file of the front-end build, each one a Brotli
// stream under its path key ("/index.html", "/assets/..."), and the kes://app/ page rules that
// turn a request path into one of them.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kes::context {

// One packed file: its key and its stored (still compressed) bytes.
struct AssetEntry {
  std::string_view key;
  std::string_view stored;
};

// Exact-key table over packed files. Holds views only: the stored bytes live in the program image
// (or, in tests, in storage that outlives the table). Immutable, so any thread may read it.
class AssetTable {
 public:
  // The table compiled into the program.
  static AssetTable embedded();
  // A table over the given entries, in the given order; of repeated keys the first one counts.
  explicit AssetTable(std::vector<AssetEntry> entries);

  // Nothing to prepare for a table compiled into the program.
  void setup() const {}
  // The unpacked bytes under exactly `key` (leading "/" included), unpacked afresh on every
  // call. A missing key and a stream that does not unpack both give nothing.
  std::optional<std::string> get(std::string_view key) const;
  // The entries in table order, still compressed.
  std::span<const AssetEntry> entries() const { return entries_; }
  // The digests a content-security policy for the page would have to allow. The program sends
  // no policy and injects no inline script of its own, so there are none.
  std::vector<std::string> policy_digests(std::string_view page_key) const;

 private:
  std::vector<AssetEntry> entries_;
  std::vector<std::size_t> by_key_;  // entry indices sorted by key
};

// Unpacks one Brotli stream in 4,096-byte steps; nothing when the stream is broken, truncated or
// followed by stray bytes.
std::optional<std::string> unpack_brotli(std::string_view stored);

// The content type the page scheme sends for a key, by its extension (JavaScript as
// "text/javascript": module scripts are refused under any other type).
std::string_view content_type_for(std::string_view key);

struct ServedAsset {
  std::string bytes;
  std::string_view mime;
};

// The kes://app/ page scheme: `path` is the request's path as it stands in the address (not yet
// percent-decoded). Drops one trailing "/", percent-decodes, takes "" as "index.html"; then tries
// the key, the key + ".html", the key + "/index.html" and last "/index.html", so every path the
// table lacks is answered with the index page. Nothing only when even the index page is missing.
std::optional<ServedAsset> serve_app_path(const AssetTable& table, std::string_view path);

}  // namespace kes::context
