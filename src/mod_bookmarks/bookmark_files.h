// Bookmark files: the import keys that keep an import from adding what the tree already holds,
// the store's four file operations (export as Netscape HTML or Chromium JSON, import with format
// detection or as JSON only) and the reading and writing of the chosen file.
//
// Every imported file is untrusted: its addresses and icons are kept as text and nothing in it is
// fetched or run. An import runs in one transaction committed at its end; when an insert fails,
// the nodes added before it are committed all the same and the error is the answer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "db/db.h"
#include "mod_bookmarks/bookmarks_state.h"
#include "util/result.h"

namespace kes::mod_bookmarks::store {

using Id = std::int64_t;

// What one import knows of the tree. Folder paths are interned as (parent path, title), so a
// node's key is (parent path id, title, address): a long folder title costs its bytes once, and
// a title holding " > " never merges with a nested path. Path 0 is the root.
class ImportKeys {
 public:
  using PathId = std::uint32_t;
  static constexpr PathId kRoot = 0;

  // The path of the folder `title` inside `parent`, interned on first use.
  PathId child_path(PathId parent, std::string_view title);
  // Adds the key; false when it was there already.
  bool add_key(PathId parent, std::string_view title, std::string_view url);
  bool has_key(PathId parent, std::string_view title, std::string_view url) const;
  // The folder whose path is `path`, when one is known.
  std::optional<Id> folder(PathId path) const;
  void set_folder(PathId path, Id id) { folders_[path] = id; }

 private:
  struct PathKey {
    PathId parent;
    std::string title;
    bool operator==(const PathKey&) const = default;
  };
  struct NodeKey {
    PathId parent;
    std::string title;
    std::string url;
    bool operator==(const NodeKey&) const = default;
  };
  struct Hash {
    std::size_t operator()(const PathKey& k) const;
    std::size_t operator()(const NodeKey& k) const;
  };
  std::unordered_map<PathKey, PathId, Hash> paths_;
  std::unordered_set<NodeKey, Hash> keys_;
  std::unordered_map<PathId, Id> folders_;
};

// The keys and folders of the current tree, walked depth first; among sibling folders of one
// title the last one walked receives the imported items.
Result<ImportKeys> import_keys(db::Connection& conn);
// The key as text: "{path} > {title}" (the title alone at the top), a TAB, the address.
std::string import_key(std::string_view path, std::string_view title, std::string_view url);

// Under the store guard. The exports answer the whole file text.
Result<std::string> export_html(BookmarksState& state);
Result<std::string> export_json(BookmarksState& state);
// JSON when the first character after White_Space is "{" (a byte-order mark is none), else HTML.
Result<std::uint64_t> import_file(BookmarksState& state, std::string_view text);
Result<std::uint64_t> import_json_file(BookmarksState& state, std::string_view text);

}  // namespace kes::mod_bookmarks::store

namespace kes::mod_bookmarks::files {

inline constexpr std::uint64_t kMaxFileBytes = 256ull << 20;
inline constexpr std::string_view kTooLargeText = "书签文件过大（超过 256 MiB）";
inline constexpr std::string_view kNotUtf8Text = "stream did not contain valid UTF-8";

// The system's text of an error number: "No such file or directory (os error 2)".
std::string os_error_text(int err);
// The whole file as UTF-8 text; a file over kMaxFileBytes is refused before it is read.
Result<std::string> read_text(const std::filesystem::path& path);
// Replaces the file whole (a temporary file in its folder, then a rename); nothing else is
// written, so a failed export leaves the old file as it was.
Result<void> write_text(const std::filesystem::path& path, std::string_view text);

}  // namespace kes::mod_bookmarks::files
