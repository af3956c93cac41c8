// Chromium bookmark JSON, both directions, on the whole text in memory.
#include "mod_bookmarks/json_import_export.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "mod_bookmarks/bookmark_files.h"
#include "mod_bookmarks/model.h"
#include "mod_bookmarks/store.h"
#include "util/random.h"

namespace kes::mod_bookmarks::json_import_export {

namespace {

using store::Bookmark;
using store::Id;
using store::ImportKeys;

// Seconds between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kEpochGap = 11644473600;

json::Value string_array(const std::vector<std::string>& items) {
  json::Array out;
  for (const auto& item : items) out.emplace_back(item);
  return json::Value(std::move(out));
}

json::Value export_root_folder(std::string_view id, std::string_view name, json::Array children,
                               std::int64_t now) {
  json::Object root;
  root.set("children", json::Value(std::move(children)));
  root.set("date_added", json::Value(to_file_date(now)));
  root.set("date_last_used", json::Value("0"));
  root.set("date_modified", json::Value(to_file_date(now)));
  root.set("guid", json::Value(uuid_v4()));
  root.set("id", json::Value(std::string(id)));
  root.set("name", json::Value(std::string(name)));
  root.set("type", json::Value("folder"));
  return json::Value(std::move(root));
}

class Exporter {
 public:
  explicit Exporter(db::Connection& conn) : conn_(conn) {}

  Result<json::Array> children_of(Id parent) {
    auto children = store::query_children(conn_, parent);
    if (!children) return fail(std::move(children).error());
    json::Array out;
    out.reserve(children->size());
    for (const Bookmark& child : *children) {
      auto node = export_node(child);
      if (!node) return fail(std::move(node).error());
      out.push_back(std::move(*node));
    }
    return out;
  }

 private:
  Result<json::Value> export_node(const Bookmark& bm) {
    json::Object node;
    node.set("id", json::Value(std::to_string(next_number_++)));
    const bool folder = bm.url.empty();
    if (folder) {
      if (!on_path_.insert(bm.id).second) return fail(std::string("bookmark folder loop"));
      auto children = children_of(bm.id);
      on_path_.erase(bm.id);
      if (!children) return fail(std::move(children).error());
      node.set("children", json::Value(std::move(*children)));
    }
    node.set("date_added", json::Value(to_file_date(bm.created_at)));
    node.set("date_last_used", json::Value("0"));
    node.set("date_modified", json::Value(to_file_date(bm.updated_at)));
    node.set("guid", json::Value(bm.guid));
    if (!folder && bm.icon_uri && !bm.icon_uri->empty())
      node.set("icon", json::Value(*bm.icon_uri));
    node.set("name", json::Value(bm.title));
    if (!bm.tags.empty()) node.set("tags", string_array(bm.tags));
    node.set("type", json::Value(folder ? "folder" : "url"));
    if (!folder) node.set("url", json::Value(bm.url));
    return json::Value(std::move(node));
  }

  db::Connection& conn_;
  std::int64_t next_number_ = 4;
  std::unordered_set<Id> on_path_;
};

class Importer {
 public:
  Importer(db::Connection& conn, ImportKeys keys)
      : conn_(conn), keys_(std::move(keys)), now_(model::now_secs()) {}

  Result<std::uint64_t> import_node(const json::Value& node, Id parent,
                                    ImportKeys::PathId parent_path) {
    if (!node.is_object()) return std::uint64_t{0};
    const json::Value* name_value = node.find("name");
    const std::string name =
        name_value && name_value->is_string() ? name_value->as_string() : std::string();
    std::optional<std::string> guid;
    if (const json::Value* g = node.find("guid"); g && g->is_string()) guid = g->as_string();
    std::vector<std::string> tags;
    if (const json::Value* t = node.find("tags"); t && t->is_array()) {
      for (const auto& tag : t->as_array())
        if (tag.is_string()) tags.push_back(tag.as_string());
    }
    store::TimePair times;
    const auto added = converted(node.find("date_added"));
    times.created_at = added && *added > 0 ? *added : now_;
    const auto modified = converted(node.find("date_modified"));
    times.updated_at = modified && *modified > 0 ? *modified : times.created_at;

    const json::Value* type = node.find("type");
    if (type && type->is_string() && type->as_string() == "folder") {
      const auto path = keys_.child_path(parent_path, name);
      std::uint64_t count = 0;
      Id folder_id = 0;
      if (auto known = keys_.folder(path)) {
        folder_id = *known;
      } else {
        auto id =
            store::insert_node(conn_, parent, name, "", tags, std::nullopt,
                               guid ? std::optional<std::string_view>(*guid) : std::nullopt, times);
        if (!id) return fail(std::move(id).error());
        folder_id = *id;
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
    if (!url || !url->is_string() || url->as_string().empty()) return std::uint64_t{0};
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
  __int128 micros = (static_cast<__int128>(unix_secs) + kEpochGap) * 1000000;
  const bool negative = micros < 0;
  unsigned __int128 magnitude =
      negative ? static_cast<unsigned __int128>(-micros) : static_cast<unsigned __int128>(micros);
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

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
    if (acc < (kMin + digit) / 10) return std::nullopt;
    acc = acc * 10 - digit;
  }
  if (!negative) {
    if (acc == kMin) return std::nullopt;
    return -acc;
  }
  return acc;
}

Result<std::string> export_chromium_json(db::Connection& conn) {
  Exporter exporter(conn);
  auto top = exporter.children_of(0);
  if (!top) return fail(std::move(top).error());
  const std::int64_t now = model::now_secs();
  json::Object roots;
  roots.set("bookmark_bar", export_root_folder("1", "书签栏", {}, now));
  roots.set("other", export_root_folder("2", "其他书签", std::move(*top), now));
  roots.set("synced", export_root_folder("3", "移动设备书签", {}, now));
  json::Object file;
  file.set("roots", json::Value(std::move(roots)));
  file.set("version", json::Value(1));
  return json::to_string(json::Value(std::move(file)), json::Layout::Pretty);
}

Result<std::uint64_t> import_chromium_json(db::Connection& conn, std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(std::move(parsed).error());
  const json::Value* roots = parsed->is_object() ? parsed->find("roots") : nullptr;
  if (!roots) return fail(std::string(kNotChromeJsonText));
  if (!roots->is_object()) return std::uint64_t{0};
  auto keys = store::import_keys(conn);
  if (!keys) return fail(std::move(keys).error());
  Importer importer(conn, std::move(*keys));
  std::uint64_t total = 0;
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
