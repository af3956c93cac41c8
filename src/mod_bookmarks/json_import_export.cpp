// Chromium bookmark JSON, both directions, on the whole text in memory.
#include "mod_bookmarks/json_import_export.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mod_bookmarks/bookmark_files.h"
#include "mod_bookmarks/html_import_export.h"
#include "mod_bookmarks/model.h"
#include "mod_bookmarks/store.h"
#include "util/clock.h"
#include "util/random.h"
#include "util/unicode.h"

namespace kes::mod_bookmarks::json_import_export {

namespace {

using store::Bookmark;
using store::Id;
using store::ImportKeys;

// Seconds between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kEpochGap = 11644473600;

// Indentation stops growing this many folders down (each folder is two JSON levels).
constexpr std::size_t kIndentCapFolders = 32;

// Writes the keys that sort after "children", so the caller must have written that array first and
// closes the object itself. The guid is drawn anew on each call and therefore differs from one
// export to the next.
void write_root_folder(json::Writer& w, std::string_view id, std::string_view name,
                       std::int64_t now) {
  w.key("date_added");
  w.string(to_file_date(now));
  w.key("date_last_used");
  w.string("0");
  w.key("date_modified");
  w.string(to_file_date(now));
  w.key("guid");
  w.string(uuid_v4());
  w.key("id");
  w.string(id);
  w.key("name");
  w.string(name);
  w.key("type");
  w.string("folder");
}

// The children array comes before the other fields to keep the keys in byte order.
void write_empty_root(json::Writer& w, std::string_view key, std::string_view id,
                      std::string_view name, std::int64_t now) {
  w.key(key);
  w.begin_object();
  w.key("children");
  w.begin_array();
  w.end_array();
  write_root_folder(w, id, name, now);
  w.end_object();
}

// Writes nodes straight to text, walking the tree with an explicit stack: a folder chain may be
// far deeper than the thread's stack allows for one call per level. Keys are written in byte
// order; a node's number is taken before its children's, as a preorder walk numbers them.
class Exporter {
 public:
  Exporter(db::Connection& conn, json::Writer& w) : conn_(conn), w_(w) {}

  // The children of the top folder, as the elements of the array the caller has opened.
  Result<void> write_children_of_top() {
    // The top level carries no folder, so neither fields nor brackets are written for it when it
    // ends.
    KES_TRY(open_level(0, std::nullopt, 0));
    while (!levels_.empty()) {
      Level& level = levels_.back();
      if (level.next == level.children.size()) {
        // A folder's remaining keys follow its children. They are written before the pop, because
        // `level` refers to the element that the pop destroys.
        if (level.folder) {
          on_path_.erase(level.folder->id);
          w_.end_array();
          write_fields(*level.folder, level.number);
          w_.end_object();
        }
        levels_.pop_back();
        continue;
      }
      Bookmark child = std::move(level.children[level.next++]);
      // Folder A holding B, followed by C, gives A 4, B 5 and C 6, although A's "id" key appears
      // in the text only after B.
      const std::int64_t number = next_number_++;
      w_.begin_object();
      if (!child.url.empty()) {
        write_fields(child, number);
        w_.end_object();
        continue;
      }
      // A folder inside itself would never finish, so the export fails as a whole; the HTML writer
      // leaves such a folder out and goes on.
      if (!on_path_.insert(child.id).second) return fail(std::string("bookmark folder loop"));
      w_.key("children");
      w_.begin_array();
      // Copied first because `child` is moved away in the same call. That call may also move the
      // elements of levels_, so `level` is not used after it.
      const Id id = child.id;
      KES_TRY(open_level(id, std::move(child), number));
    }
    return {};
  }

 private:
  // One open folder. Its own row is kept here until its children are written, since the other keys
  // come after them.
  struct Level {
    std::vector<Bookmark> children;
    std::size_t next = 0;
    std::optional<Bookmark> folder;  // none for the top
    std::int64_t number = 0;
  };

  Result<void> open_level(Id id, std::optional<Bookmark> folder, std::int64_t number) {
    auto children = store::query_children(conn_, id);
    if (!children) return fail(std::move(children).error());
    levels_.push_back(Level{std::move(*children), 0, std::move(folder), number});
    return {};
  }

  // Every key but "children", which a folder has written before its items.
  void write_fields(const Bookmark& bm, std::int64_t number) {
    // An empty url marks a folder, which gets neither "icon" nor "url".
    const bool folder = bm.url.empty();
    w_.key("date_added");
    w_.string(to_file_date(bm.created_at));
    w_.key("date_last_used");
    w_.string("0");
    w_.key("date_modified");
    w_.string(to_file_date(bm.updated_at));
    w_.key("guid");
    w_.string(bm.guid);
    if (!folder && bm.icon_uri && !bm.icon_uri->empty()) {
      w_.key("icon");
      w_.string(*bm.icon_uri);
    }
    w_.key("id");
    // The running number as text, not the database id.
    w_.string(std::to_string(number));
    w_.key("name");
    w_.string(bm.title);
    // Left out when there are no tags; its place between "name" and "type" keeps the byte order.
    if (!bm.tags.empty()) {
      w_.key("tags");
      w_.begin_array();
      for (const auto& tag : bm.tags) w_.string(tag);
      w_.end_array();
    }
    w_.key("type");
    w_.string(folder ? "folder" : "url");
    if (!folder) {
      w_.key("url");
      w_.string(bm.url);
    }
  }

  db::Connection& conn_;
  json::Writer& w_;
  std::vector<Level> levels_;
  // 1, 2 and 3 belong to the fixed root folders that export_chromium_json writes.
  std::int64_t next_number_ = 4;
  // Ids of the folders now open, used to notice a folder that contains itself.
  std::unordered_set<Id> on_path_;
};

// Inserts a parsed tree by recursion. The depth is bounded by the nesting limit that
// import_chromium_json gives the parser. One instance serves the whole file, so its duplicate keys
// carry over from one root to the next.
class Importer {
 public:
  Importer(db::Connection& conn, ImportKeys keys)
      : conn_(conn), keys_(std::move(keys)), now_(clock::now_secs()) {}

  // Returns the number of rows inserted for this node and everything below it. Nodes of the wrong
  // shape count 0 and do not stop the import; a store failure does.
  Result<std::uint64_t> import_node(const json::Value& node, Id parent,
                                    ImportKeys::PathId parent_path) {
    if (!node.is_object()) return std::uint64_t{0};
    const json::Value* name_value = node.find("name");
    // Trimmed as the HTML reader trims, so that both routes agree on what is already there.
    const std::string name(name_value && name_value->is_string()
                               ? trim_white_space(name_value->as_string())
                               : std::string_view());
    std::optional<std::string> guid;
    if (const json::Value* g = node.find("guid"); g && g->is_string()) guid = g->as_string();
    std::vector<std::string> tags;
    if (const json::Value* t = node.find("tags"); t && t->is_array()) {
      for (const auto& tag : t->as_array())
        if (tag.is_string()) tags.push_back(tag.as_string());
    }
    store::TimePair times;
    const auto added = converted(node.find("date_added"));
    // A date that is missing, unreadable or not after 1970 becomes the start of the import; "0"
    // converts to -11644473600 and so falls under this. The modification date falls back to the
    // creation date.
    times.created_at = added && *added > 0 ? *added : now_;
    const auto modified = converted(node.find("date_modified"));
    times.updated_at = modified && *modified > 0 ? *modified : times.created_at;

    const json::Value* type = node.find("type");
    if (type && type->is_string() && type->as_string() == "folder") {
      const auto path = keys_.child_path(parent_path, name);
      std::uint64_t count = 0;
      Id folder_id = 0;
      // A folder already known at this path is reused: it is not counted, and the node's guid,
      // tags and dates are ignored, but its children are still read into it.
      if (auto known = keys_.folder(path)) {
        folder_id = *known;
      } else {
        auto id =
            store::insert_node(conn_, parent, name, "", tags, std::nullopt,
                               guid ? std::optional<std::string_view>(*guid) : std::nullopt, times);
        if (!id) return fail(std::move(id).error());
        folder_id = *id;
        // Recorded before the children and later siblings are read, so that another folder of this
        // name at the same place joins this one.
        keys_.add_key(parent_path, name, "");
        keys_.set_folder(path, folder_id);
        count = 1;
      }
      if (const json::Value* children = node.find("children"); children && children->is_array()) {
        for (const auto& child : children->as_array()) {
          auto n = import_node(child, folder_id, path);
          if (!n) return fail(std::move(n).error());
          count += *n;
        }
      }
      return count;
    }
    const json::Value* url = node.find("url");
    // An empty address would be stored as a folder, so such a node is skipped before its key is
    // recorded.
    if (!url || !url->is_string() || url->as_string().empty()) return std::uint64_t{0};
    // Path, name and address together decide whether a bookmark is already there; a repeat counts
    // 0.
    if (!keys_.add_key(parent_path, name, url->as_string())) return std::uint64_t{0};
    store::NewBookmark bm;
    bm.parent_id = parent;
    bm.title = name;
    bm.url = url->as_string();
    bm.tags = std::move(tags);
    if (const json::Value* icon = node.find("icon"); icon && icon->is_string()) {
      bm.favicon = icon->as_string();
    }
    bm.guid = std::move(guid);
    bm.times = times;
    auto inserted = store::append_bookmark(conn_, bm);
    if (!inserted) return fail(std::move(inserted).error());
    return std::uint64_t{1};
  }

 private:
  // Microseconds since 1601 to seconds since 1970: 13344473600000000 becomes 13344473600 and, less
  // the gap, 1700000000. Dividing first drops the fraction of a second and leaves room for the
  // subtraction.
  static std::optional<std::int64_t> converted(const json::Value* value) {
    auto micros = value_as_i64(value);
    if (!micros) return std::nullopt;
    return *micros / 1000000 - kEpochGap;
  }

  db::Connection& conn_;
  ImportKeys keys_;
  std::int64_t now_;
};

}  // namespace

std::string to_file_date(std::int64_t unix_secs) {
  // The product can exceed 64 bits for large inputs, hence the wider type. 1700000000 gives
  // "13344473600000000", and 0 gives "11644473600000000".
  __int128 micros = (static_cast<__int128>(unix_secs) + kEpochGap) * 1000000;
  const bool negative = micros < 0;
  unsigned __int128 magnitude =
      negative ? static_cast<unsigned __int128>(-micros) : static_cast<unsigned __int128>(micros);
  std::string digits;
  // The body runs at least once, so that zero yields "0". Digits come out lowest first and the
  // sign is added last; the reversal then puts both in order.
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// Accepts an integer or a string of decimal digits with an optional sign, the form in which dates
// are written here. Fractions, blanks, other characters and values outside 64 bits give none.
std::optional<std::int64_t> value_as_i64(const json::Value* value) {
  if (!value) return std::nullopt;
  if (value->is_number()) {
    if (value->is_i64()) return value->as_i64();
    return std::nullopt;
  }
  if (!value->is_string()) return std::nullopt;
  std::string_view text = value->as_string();
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Gathered as a negative number so that the lowest value fits.
  std::int64_t acc = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // The check precedes the multiplication because signed overflow is undefined.
    if (acc < (kMin + digit) / 10) return std::nullopt;
    acc = acc * 10 - digit;
  }
  if (!negative) {
    // The lowest value cannot be negated, so 9223372036854775808 without a minus sign is refused.
    if (acc == kMin) return std::nullopt;
    return -acc;
  }
  return acc;
}

Result<std::string> export_chromium_json(db::Connection& conn) {
  std::string out;
  json::Writer w(out, json::Layout::Pretty);
  // The file, "roots", the root folder and its "children" come before the first folder.
  w.cap_indent(4 + 2 * kIndentCapFolders);
  // Read once, so that the three root folders carry the same dates.
  const std::int64_t now = clock::now_secs();
  w.begin_object();
  w.key("roots");
  w.begin_object();
  // The roots follow in byte order. The whole stored tree goes under "other", while the other two
  // stay empty.
  write_empty_root(w, "bookmark_bar", "1", "书签栏", now);
  w.key("other");
  w.begin_object();
  w.key("children");
  w.begin_array();
  Exporter exporter(conn, w);
  // The exporter adds elements to the array opened above and leaves closing it to this function.
  // On failure the unfinished text is discarded.
  KES_TRY(exporter.write_children_of_top());
  w.end_array();
  write_root_folder(w, "2", "其他书签", now);
  w.end_object();
  write_empty_root(w, "synced", "3", "移动设备书签", now);
  w.end_object();
  w.key("version");
  w.number(std::uint64_t{1});
  w.end_object();
  return out;
}

Result<std::uint64_t> import_chromium_json(db::Connection& conn, std::string_view text) {
  // Each folder costs two levels (its object and its "children"), and the file's frame four; what
  // the HTML route nests, this route reads back.
  auto parsed = json::parse(text, 8 + 2 * static_cast<int>(html_import_export::kMaxFolderDepth));
  if (!parsed) return fail(std::move(parsed).error());
  const json::Value* roots = parsed->is_object() ? parsed->find("roots") : nullptr;
  // A file without "roots", or whose outermost value is no object, is reported as the wrong
  // format; "roots" of another type merely imports nothing.
  if (!roots) return fail(std::string(kNotChromeJsonText));
  if (!roots->is_object()) return std::uint64_t{0};
  auto keys = store::import_keys(conn);
  if (!keys) return fail(std::move(keys).error());
  Importer importer(conn, std::move(*keys));
  std::uint64_t total = 0;
  // A root that is present is imported as a node itself, so a root of type "folder" becomes, or
  // joins, a folder of its name under the top. Other keys under "roots" are not read.
  for (std::string_view root : {"bookmark_bar", "other", "synced"}) {
    const json::Value* node = roots->find(root);
    if (!node) continue;
    auto n = importer.import_node(*node, 0, ImportKeys::kRoot);
    if (!n) return fail(std::move(n).error());
    total += *n;
  }
  return total;
}

}  // namespace kes::mod_bookmarks::json_import_export
