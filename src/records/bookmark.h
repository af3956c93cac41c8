// Bookmark records: tree nodes with their folder chains, duplicate groups, bulk-delete results,
// link-check faults and snapshots, and the option records of the duplicate scan and link check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "db/db.h"
#include "json/json.h"

namespace kes::records {

// One node of the bookmark tree; folders and links share the type. A new column has to be added in
// step to the members, json_fields, kBookmarkColumns and the read_columns call in
// bookmark_from_row, because the row is mapped by position and the JSON by key.
struct Bookmark {
  std::int64_t id = 0;
  std::string guid;
  std::int64_t parent_id = 0;
  std::string title;
  std::string url;  // empty for a folder
  // Kept in the database as one JSON text, so bookmark_from_row reads it into a local string and
  // converts it instead of reading it straight into this member.
  std::vector<std::string> tags;
  std::string note;
  std::optional<std::string> keyword;
  std::optional<std::int64_t> icon_id;
  // Comes from the joined icon row, not from the bookmark's own. With the LEFT JOIN it is null
  // when icon_id is null or matches no icon, so icon_id can be set while this is absent.
  std::optional<std::string> icon_uri;
  std::int64_t order_pos = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  static constexpr std::string_view json_name = "Bookmark";
  // Pairs JSON keys with member pointers at compile time. The keys are separate strings, so
  // renaming a member leaves the JSON as it was, and a member left out of the tuple is not
  // described to the JSON code.
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("id", &Bookmark::id),
                      field("guid", &Bookmark::guid),
                      field("parent_id", &Bookmark::parent_id),
                      field("title", &Bookmark::title),
                      field("url", &Bookmark::url),
                      field("tags", &Bookmark::tags),
                      field("note", &Bookmark::note),
                      field("keyword", &Bookmark::keyword),
                      field("icon_id", &Bookmark::icon_id),
                      field("icon_uri", &Bookmark::icon_uri),
                      field("order_pos", &Bookmark::order_pos),
                      field("created_at", &Bookmark::created_at),
                      field("updated_at", &Bookmark::updated_at)};
  }
};

// A bookmark together with its place in the tree. In the JSON the record stays nested under `bm`
// and is not flattened beside `chain`.
struct BookmarkHit {
  Bookmark bm;
  // A bookmark in Docs, itself inside Work, has the chain ["Work", "Docs"]; reversing the order
  // would turn the path around.
  std::vector<std::string> chain;  // folder titles, outermost first

  static constexpr std::string_view json_name = "BookmarkHit";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("bm", &BookmarkHit::bm), field("chain", &BookmarkHit::chain)};
  }
};

// Bookmarks that share one `key`. Each item brings its own folder chain, so two copies with the
// same title and URL can still be told apart by where they lie.
struct DupGroup {
  std::string key;
  std::vector<BookmarkHit> items;

  static constexpr std::string_view json_name = "DupGroup";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("key", &DupGroup::key), field("items", &DupGroup::items)};
  }
};

// The outcome for one bookmark of a bulk delete. Title, URL, creation time and chain are held as
// copies, so the entry can still be shown when the row itself is gone.
struct BookmarkDeleteResult {
  std::int64_t id = 0;
  std::string title;
  std::string url;
  std::int64_t created_at = 0;
  std::vector<std::string> chain;
  // Starts as false, so a record that nobody completes reports a failure and not a success.
  bool ok = false;
  // Nothing in the type ties this to `ok`; the code that fills the record has to keep the two
  // consistent.
  std::optional<std::string> error;

  static constexpr std::string_view json_name = "BookmarkDeleteResult";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("id", &BookmarkDeleteResult::id),
                      field("title", &BookmarkDeleteResult::title),
                      field("url", &BookmarkDeleteResult::url),
                      field("created_at", &BookmarkDeleteResult::created_at),
                      field("chain", &BookmarkDeleteResult::chain),
                      field("ok", &BookmarkDeleteResult::ok),
                      field("error", &BookmarkDeleteResult::error)};
  }
};

// Replies write faults directly; the linkcheck://progress hits go through the in-memory road.
struct LinkCheckFault {
  // A whole copy of the bookmark, so the fault still describes what was checked if the row changes
  // later.
  Bookmark bm;
  std::string kind;
  std::string detail;
  // Absent is distinct from 0, so a fault without a status needs no reserved number.
  std::optional<std::uint16_t> status;

  static constexpr std::string_view json_name = "LinkCheckFault";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("bm", &LinkCheckFault::bm), field("kind", &LinkCheckFault::kind),
                      field("detail", &LinkCheckFault::detail),
                      field("status", &LinkCheckFault::status)};
  }
};

// The counts of a link check with the faults found. `hits` holds faults only, so its length does
// not measure progress: 10 of 40 checked with 2 faults is total 40, done 10 and two hits.
struct LinkCheckSnapshot {
  std::int64_t total = 0;
  std::int64_t done = 0;
  std::vector<LinkCheckFault> hits;

  static constexpr std::string_view json_name = "LinkCheckSnapshot";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("total", &LinkCheckSnapshot::total),
                      field("done", &LinkCheckSnapshot::done),
                      field("hits", &LinkCheckSnapshot::hits)};
  }
};

// The switches of the duplicate scan, off by default. As the argument may also be an array, the
// field order is part of the call format: [true, false, false, false, 7] sets ignoreCase and a
// scopeParent of 7. Inserting or moving a field changes what such calls mean.
struct DupOptions {
  bool ignoreCase = false;
  bool ignoreTrailingSlash = false;
  bool ignoreFragment = false;
  bool ignoreTrackingParams = false;
  // Optional so that giving no parent differs from naming one, whatever its id, 0 included.
  std::optional<std::int64_t> scopeParent;

  static constexpr std::string_view json_name = "DupOptions";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("ignoreCase", &DupOptions::ignoreCase),
                      field("ignoreTrailingSlash", &DupOptions::ignoreTrailingSlash),
                      field("ignoreFragment", &DupOptions::ignoreFragment),
                      field("ignoreTrackingParams", &DupOptions::ignoreTrackingParams),
                      field("scopeParent", &DupOptions::scopeParent)};
  }
};

// The switches and limits of the link check. A default value turns no check on and leaves both
// numbers at 0, so a useful run needs them set. Positional calls depend on the field order here
// too, with concurrency fifth and timeoutSecs sixth.
struct LinkCheckOptions {
  bool checkHttp = false;
  bool checkFile = false;
  bool checkAbout = false;
  bool checkLocalhost = false;
  std::uint32_t concurrency = 0;
  std::uint64_t timeoutSecs = 0;
  std::optional<std::int64_t> scopeParent;

  static constexpr std::string_view json_name = "LinkCheckOptions";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("checkHttp", &LinkCheckOptions::checkHttp),
                      field("checkFile", &LinkCheckOptions::checkFile),
                      field("checkAbout", &LinkCheckOptions::checkAbout),
                      field("checkLocalhost", &LinkCheckOptions::checkLocalhost),
                      field("concurrency", &LinkCheckOptions::concurrency),
                      field("timeoutSecs", &LinkCheckOptions::timeoutSecs),
                      field("scopeParent", &LinkCheckOptions::scopeParent)};
  }
};

// The option arguments `options` of the duplicate scan and of the link check: an object or an
// array of the values in declared order.
Result<DupOptions> read_dup_options_arg(const json::CallArgs& args, std::string_view command);
Result<LinkCheckOptions> read_link_check_options_arg(const json::CallArgs& args,
                                                     std::string_view command);

// The bookmark column list, selected from "bookmarks b LEFT JOIN bookmark_icons i ON i.icon_id =
// b.icon_id" and mapped by position.
inline constexpr std::string_view kBookmarkColumns =
    "b.id, b.guid, b.parent_id, b.title, b.url, b.keyword, b.icon_id, i.icon_uri, b.order_pos, "
    "b.created_at, b.updated_at, b.note, b.tags";
// The statement must stand on a row selected with kBookmarkColumns, in that order and with the
// aliases b and i. A column that cannot be read fails the whole record, while unreadable tags only
// leave the list empty.
Result<Bookmark> bookmark_from_row(const db::Statement& row);

// The `tags` column: trimmed text holding one JSON array of strings; blank or any other text
// gives no tags (never an error).
std::vector<std::string> tags_from_column(std::string_view text);

}  // namespace kes::records
