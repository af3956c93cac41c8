// Note records: the editor's open request, the save request with its attachments, and the
// replies of the notes store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "db/db.h"
#include "json/json.h"

namespace kes::records {

// What the note editor is opened for: "new" or "edit".
enum class NoteOpenOp { New, Edit };

}  // namespace kes::records

namespace kes::json {
// The enumeration reader takes both forms: the variant's string, or a map whose single key is the
// variant's name holding null.
template <>
inline constexpr auto enum_variants<records::NoteOpenOp> =
    std::to_array<Variant<records::NoteOpenOp>>({{records::NoteOpenOp::New, "new"},
                                                 {records::NoteOpenOp::Edit, "edit"}});
}  // namespace kes::json

namespace kes::records {

struct NoteOpenReq {
  NoteOpenOp op = NoteOpenOp::New;
  std::optional<std::string> url;
  std::optional<std::string> title;
  std::optional<std::int64_t> id;

  static constexpr std::string_view json_name = "NoteOpenReq";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("op", &NoteOpenReq::op), field("url", &NoteOpenReq::url, Read::Default),
                      field("title", &NoteOpenReq::title, Read::Default),
                      field("id", &NoteOpenReq::id, Read::Default)};
  }
};

struct AssetIn {
  std::string key;  // the note text refers to it as "tmp:<key>" until it is stored
  std::string name;
  std::string mime;
  std::string dataB64;

  static constexpr std::string_view json_name = "AssetIn";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("key", &AssetIn::key), field("name", &AssetIn::name),
                      field("mime", &AssetIn::mime), field("dataB64", &AssetIn::dataB64)};
  }
};

struct NoteSaveReq {
  std::optional<std::int64_t> id;  // none: a new note
  std::string url;
  std::string title;
  std::string note;
  std::string keywords;
  std::string tags;
  std::vector<AssetIn> assets;

  static constexpr std::string_view json_name = "NoteSaveReq";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("id", &NoteSaveReq::id),
                      field("url", &NoteSaveReq::url),
                      field("title", &NoteSaveReq::title),
                      field("note", &NoteSaveReq::note),
                      field("keywords", &NoteSaveReq::keywords),
                      field("tags", &NoteSaveReq::tags),
                      field("assets", &NoteSaveReq::assets, Read::Default)};
  }
};

struct NoteSaved {
  std::int64_t id = 0;
  std::string note;

  static constexpr std::string_view json_name = "NoteSaved";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("id", &NoteSaved::id), field("note", &NoteSaved::note)};
  }
};

struct NoteSummary {
  std::int64_t id = 0;
  std::string title;
  std::string url;
  std::string tags;
  std::string keywords;
  std::int64_t updatedAt = 0;

  static constexpr std::string_view json_name = "NoteSummary";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("id", &NoteSummary::id),
                      field("title", &NoteSummary::title),
                      field("url", &NoteSummary::url),
                      field("tags", &NoteSummary::tags),
                      field("keywords", &NoteSummary::keywords),
                      field("updatedAt", &NoteSummary::updatedAt)};
  }
};

struct NotePage {
  std::vector<NoteSummary> items;
  bool hasMore = false;

  static constexpr std::string_view json_name = "NotePage";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("items", &NotePage::items), field("hasMore", &NotePage::hasMore)};
  }
};

struct Note {
  std::int64_t id = 0;
  std::string url;
  std::string title;
  std::string note;
  std::string keywords;
  std::string tags;
  std::string meta;  // stored text, written as a JSON string
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;

  static constexpr std::string_view json_name = "Note";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("id", &Note::id),
                      field("url", &Note::url),
                      field("title", &Note::title),
                      field("note", &Note::note),
                      field("keywords", &Note::keywords),
                      field("tags", &Note::tags),
                      field("meta", &Note::meta),
                      field("createdAt", &Note::createdAt),
                      field("updatedAt", &Note::updatedAt)};
  }
};

struct NoteAsset {
  std::int64_t id = 0;
  std::string name;
  std::string mime;
  std::int64_t size = 0;

  static constexpr std::string_view json_name = "NoteAsset";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("id", &NoteAsset::id), field("name", &NoteAsset::name),
                      field("mime", &NoteAsset::mime), field("size", &NoteAsset::size)};
  }
};

struct NoteAssetData {
  std::string name;
  std::string mime;
  std::string dataB64;

  static constexpr std::string_view json_name = "NoteAssetData";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("name", &NoteAssetData::name), field("mime", &NoteAssetData::mime),
                      field("dataB64", &NoteAssetData::dataB64)};
  }
};

// The argument `req` of note_open_editor and of note_save.
Result<NoteOpenReq> read_note_open_req_arg(const json::CallArgs& args, std::string_view command);
Result<NoteSaveReq> read_note_save_req_arg(const json::CallArgs& args, std::string_view command);

// Rows of the note list selected as "id, title, url, tags, keywords, updated_at".
Result<NoteSummary> note_summary_from_row(const db::Statement& row);
// A whole note selected as "id, url, title, note, keywords, tags, meta, created_at, updated_at".
Result<Note> note_from_row(const db::Statement& row);
// An attachment selected as "id, name, mime, size".
Result<NoteAsset> note_asset_from_row(const db::Statement& row);

}  // namespace kes::records
