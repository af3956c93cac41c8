// The structured arguments that some commands take as one nested JSON object (or, equally, as an
// array of the field values in declared order). Unknown keys are ignored; the texts of reading
// failures are the JSON layer's.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.h"

namespace kes::commands {

// A popup or menu window requested next to a rectangle of the calling page.
struct AnchorRect {
  double x = 0, y = 0, w = 0, h = 0;
  static constexpr std::string_view json_name = "AnchorRect";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("x", &AnchorRect::x), field("y", &AnchorRect::y),
                      field("w", &AnchorRect::w), field("h", &AnchorRect::h)};
  }
};

struct AnchorAdjust {
  double dx = 0, dy = 0;
  static constexpr std::string_view json_name = "AnchorAdjust";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("dx", &AnchorAdjust::dx), field("dy", &AnchorAdjust::dy)};
  }
};

struct AnchorRequest {
  std::string win_id;
  AnchorRect rect;
  AnchorAdjust adjust;  // dx 0, dy 0 when absent
  std::string rid;      // which popup or menu is asked for
  std::optional<json::Value> payload;
  static constexpr std::string_view json_name = "AnchorRequest";
  static constexpr auto json_fields() {
    using json::field;
    using json::Read;
    return std::tuple{field("winId", &AnchorRequest::win_id), field("rect", &AnchorRequest::rect),
                      field("adjust", &AnchorRequest::adjust, Read::Default),
                      field("rid", &AnchorRequest::rid), field("payload", &AnchorRequest::payload)};
  }
};

// One theme of the user's theme file.
struct StoredTheme {
  std::string id;
  std::string name;
  std::string kind;  // "light" or "dark"
  bool builtin = false;
  std::map<std::string, std::string> colors;
  static constexpr std::string_view json_name = "StoredTheme";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("id", &StoredTheme::id), field("name", &StoredTheme::name),
                      field("kind", &StoredTheme::kind), field("builtin", &StoredTheme::builtin),
                      field("colors", &StoredTheme::colors)};
  }
};

// The theme settings and the user's themes; every field has a default.
struct ThemesFile {
  std::string mode;
  std::string current;
  std::string light;
  std::string dark;
  std::vector<StoredTheme> themes;
  static constexpr std::string_view json_name = "ThemesFile";
  static constexpr auto json_fields() {
    using json::field;
    using json::Read;
    return std::tuple{field("mode", &ThemesFile::mode, Read::Default),
                      field("current", &ThemesFile::current, Read::Default),
                      field("light", &ThemesFile::light, Read::Default),
                      field("dark", &ThemesFile::dark, Read::Default),
                      field("themes", &ThemesFile::themes, Read::Default)};
  }
};

// Options of the duplicate-bookmark scan.
struct DupOptions {
  bool ignore_case = false;
  bool ignore_trailing_slash = false;
  bool ignore_fragment = false;
  bool ignore_tracking_params = false;
  std::optional<std::int64_t> scope_parent;  // the folder that bounds the scan
  static constexpr std::string_view json_name = "DupOptions";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("ignoreCase", &DupOptions::ignore_case),
                      field("ignoreTrailingSlash", &DupOptions::ignore_trailing_slash),
                      field("ignoreFragment", &DupOptions::ignore_fragment),
                      field("ignoreTrackingParams", &DupOptions::ignore_tracking_params),
                      field("scopeParent", &DupOptions::scope_parent)};
  }
};

// Options of the bookmark link check and of the lookup of its stored results.
struct LinkCheckOptions {
  bool check_http = false;
  bool check_file = false;
  bool check_about = false;
  bool check_localhost = false;
  std::uint32_t concurrency = 0;
  std::uint64_t timeout_secs = 0;
  std::optional<std::int64_t> scope_parent;
  static constexpr std::string_view json_name = "LinkCheckOptions";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("checkHttp", &LinkCheckOptions::check_http),
                      field("checkFile", &LinkCheckOptions::check_file),
                      field("checkAbout", &LinkCheckOptions::check_about),
                      field("checkLocalhost", &LinkCheckOptions::check_localhost),
                      field("concurrency", &LinkCheckOptions::concurrency),
                      field("timeoutSecs", &LinkCheckOptions::timeout_secs),
                      field("scopeParent", &LinkCheckOptions::scope_parent)};
  }
};

struct ImageWriteReq {
  std::string path;
  std::string data_b64;  // the image's bytes in Base64
  static constexpr std::string_view json_name = "ImageWriteReq";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("path", &ImageWriteReq::path),
                      field("dataB64", &ImageWriteReq::data_b64)};
  }
};

struct ImageEditReq {
  std::string path;
  static constexpr std::string_view json_name = "ImageEditReq";
  static constexpr auto json_fields() {
    return std::tuple{json::field("path", &ImageEditReq::path)};
  }
};

// What the note editor opens: given as "new" or "edit", or as a map with that one key and null.
enum class NoteOpenOp { New, Edit };

struct NoteOpenReq {
  NoteOpenOp op = NoteOpenOp::New;
  std::optional<std::string> url;
  std::optional<std::string> title;
  std::optional<std::int64_t> id;  // the note to edit
  static constexpr std::string_view json_name = "NoteOpenReq";
  static constexpr auto json_fields() {
    using json::field;
    using json::Read;
    // In the array form only `op` is needed; the others may be left off the end.
    return std::tuple{field("op", &NoteOpenReq::op), field("url", &NoteOpenReq::url, Read::Default),
                      field("title", &NoteOpenReq::title, Read::Default),
                      field("id", &NoteOpenReq::id, Read::Default)};
  }
};

// One new attachment of a note save.
struct AssetIn {
  std::string key;
  std::string name;
  std::string mime;
  std::string data_b64;
  static constexpr std::string_view json_name = "AssetIn";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("key", &AssetIn::key), field("name", &AssetIn::name),
                      field("mime", &AssetIn::mime), field("dataB64", &AssetIn::data_b64)};
  }
};

struct NoteSaveReq {
  std::optional<std::int64_t> id;
  std::string url;
  std::string title;
  std::string note;
  std::string keywords;
  std::string tags;  // one text, not a list
  std::vector<AssetIn> assets;
  static constexpr std::string_view json_name = "NoteSaveReq";
  static constexpr auto json_fields() {
    using json::field;
    using json::Read;
    return std::tuple{field("id", &NoteSaveReq::id),
                      field("url", &NoteSaveReq::url),
                      field("title", &NoteSaveReq::title),
                      field("note", &NoteSaveReq::note),
                      field("keywords", &NoteSaveReq::keywords),
                      field("tags", &NoteSaveReq::tags),
                      field("assets", &NoteSaveReq::assets, Read::Default)};
  }
};

// One attachment of a bug report.
struct BugAttachmentDto {
  std::string name;
  std::string data_base64;
  static constexpr std::string_view json_name = "BugAttachmentDto";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("name", &BugAttachmentDto::name),
                      field("dataBase64", &BugAttachmentDto::data_base64)};
  }
};

}  // namespace kes::commands

// NoteOpenOp's two accepted forms need a codec of their own.
template <>
struct kes::json::Codec<kes::commands::NoteOpenOp> {
  using Op = kes::commands::NoteOpenOp;
  static Result<Op> read(const Value& value);
  static std::string expecting() { return "enum NoteOpenOp"; }
  static void write(Writer& w, Op op) { w.string(text(op)); }
  static Value to_value(Op op) { return Value(text(op)); }
  static std::string_view text(Op op) { return op == Op::New ? "new" : "edit"; }
};
