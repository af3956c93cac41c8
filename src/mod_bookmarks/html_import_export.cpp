// The Netscape bookmark file: the writer of the whole tree and the line reader.
#include "mod_bookmarks/html_import_export.h"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

#include "mod_bookmarks/bookmark_files.h"
#include "mod_bookmarks/model.h"
#include "mod_bookmarks/store.h"
#include "util/base64.h"
#include "util/clock.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace kes::mod_bookmarks::html_import_export {

namespace {

using store::Bookmark;
using store::Id;
using store::ImportKeys;

// The list opened on the last line here is the one kTail closes. When such a file is read back,
// that line gives Reader its second root frame and kTail takes it off again; the title lines hold
// no "<DT" and are passed over.
constexpr std::string_view kHead =
    "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n"
    "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=UTF-8\">\n"
    "<TITLE>书签</TITLE>\n"
    "<H1>书签</H1>\n"
    "<DL><p>\n";
constexpr std::string_view kTail = "</DL><p>\n";

// `bytes` stays optional so that a NULL icon column can be told from an empty one; a NULL type or
// uri becomes an empty string, which write_tree tests for.
struct IconRow {
  std::optional<db::Blob> bytes;
  std::string type;
  std::string uri;
};

// The icon statement is prepared on first use and reused for every bookmark of the export.
class IconReader {
 public:
  explicit IconReader(db::Connection& conn) : conn_(conn) {}

  // None when no row has the id.
  Result<std::optional<IconRow>> read_icon(Id icon_id) {
    if (!statement_) {
      auto prepared =
          conn_.prepare("SELECT icon, icon_type, icon_uri FROM bookmark_icons WHERE icon_id=?1");
      if (!prepared) return fail(std::move(prepared).error());
      statement_.emplace(std::move(*prepared));
    }
    db::Statement& stmt = *statement_;
    // After the first icon the statement still stands on the previous bookmark's row, so it is
    // reset before the next id is bound.
    KES_TRY(stmt.reset());
    KES_TRY(stmt.bind(1, icon_id));
    auto step = stmt.step();
    if (!step) return fail(std::move(step).error());
    if (*step == db::Statement::Step::Done) return std::optional<IconRow>();
    IconRow row;
    auto bytes = stmt.get<std::optional<db::Blob>>(0);
    if (!bytes) return fail(std::move(bytes).error());
    auto type = stmt.get<std::optional<std::string>>(1);
    if (!type) return fail(std::move(type).error());
    auto uri = stmt.get<std::optional<std::string>>(2);
    if (!uri) return fail(std::move(uri).error());
    row.bytes = std::move(*bytes);
    row.type = type->value_or("");
    row.uri = uri->value_or("");
    return std::optional<IconRow>(std::move(row));
  }

 private:
  db::Connection& conn_;
  std::optional<db::Statement> statement_;
};

// The result brings its own leading blank and is empty without tags, so callers append it
// unconditionally. The tags a and b&c give ` TAGS="a,b&amp;c"`; attr_tags splits at the same
// commas.
std::string tags_attribute(const std::vector<std::string>& tags) {
  if (tags.empty()) return {};
  std::string joined;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i) joined += ',';
    joined += tags[i];
  }
  return " TAGS=\"" + escape_html(joined) + "\"";
}

// Indentation stops growing this many folders down, so that a deep chain costs text in
// proportion to its size rather than to the square of its depth.
constexpr std::size_t kIndentCapLevels = 32;

// Walks the tree with an explicit stack: a folder chain may be far deeper than the thread's stack
// allows for one call per level.
class Writer {
 public:
  explicit Writer(db::Connection& conn) : conn_(conn), icons_(conn) {}

  // The items of the top folder, one indentation level in.
  Result<void> write_tree(std::string& out) {
    // Id 0 is the top folder. It gets no heading of its own, and its closing line is kTail.
    KES_TRY(open_level(0));
    while (!levels_.empty()) {
      // Fetched anew on every turn, because open_level pushes onto levels_ and may move its
      // elements; `level` must not be used after that call.
      Level& level = levels_.back();
      if (level.next == level.children.size()) {
        on_path_.erase(level.folder);
        levels_.pop_back();
        if (!levels_.empty()) out += indent() + "</DL><p>\n";
        continue;
      }
      // `next` moves on before a folder is entered, so that the walk resumes at the following
      // sibling once that folder is done.
      const Bookmark child = std::move(level.children[level.next++]);
      const std::string tags = tags_attribute(child.tags);
      if (child.url.empty()) {
        // A folder that is already open above itself is a loop in the stored tree. It is left out
        // together with its heading; entering it would keep the walk from ever ending.
        if (!on_path_.insert(child.id).second) continue;
        // Taken before open_level adds a level, so heading and list opener share the parent's
        // indentation.
        const std::string pad = indent();
        out += pad + "<DT><H3 ADD_DATE=\"" + std::to_string(child.created_at) +
               "\" LAST_MODIFIED=\"" + std::to_string(child.updated_at) + "\"" + tags + ">" +
               escape_html(child.title) + "</H3>\n";
        out += pad + "<DL><p>\n";
        KES_TRY(open_level(child.id));
        continue;
      }
      std::string icon;
      if (child.icon_id) {
        auto row = icons_.read_icon(*child.icon_id);
        if (!row) return fail(std::move(row).error());
        // An icon id without a row leaves `icon` empty, and the bookmark is written without an
        // ICON attribute.
        if (*row) {
          const IconRow& r = **row;
          // Stored bytes go in as a data URI, which needs the type: image/png gives
          // "data:image/png;base64," and the encoded bytes. If either part is missing, the icon's
          // address is written instead.
          if (r.bytes && !r.type.empty()) {
            icon = "data:" + r.type + ";base64," + base64::encode(*r.bytes);
          } else {
            icon = r.uri;
          }
        }
      }
      out += indent() + "<DT><A HREF=\"" + escape_html(child.url) + "\" ADD_DATE=\"" +
             std::to_string(child.created_at) + "\" LAST_MODIFIED=\"" +
             std::to_string(child.updated_at) + "\"";
      if (!icon.empty()) out += " ICON=\"" + escape_html(icon) + "\"";
      out += tags + ">" + escape_html(child.title) + "</A>\n";
    }
    return {};
  }

 private:
  // One open folder: its children, read in one go, and the index of the next one to write.
  struct Level {
    Id folder = 0;
    std::vector<Bookmark> children;
    std::size_t next = 0;
  };

  // The level is pushed only once its children have been read, so a failed query leaves levels_ as
  // it was.
  Result<void> open_level(Id folder) {
    auto children = store::query_children(conn_, folder);
    if (!children) return fail(std::move(children).error());
    levels_.push_back(Level{folder, std::move(*children), 0});
    return {};
  }

  // Four blanks per open folder, the top one included.
  std::string indent() const {
    // One open level gives 4 blanks, 32 give 128, and 40 still give 128.
    return std::string(std::min(levels_.size(), kIndentCapLevels) * 4, ' ');
  }

  db::Connection& conn_;
  IconReader icons_;
  std::vector<Level> levels_;
  // Ids of the folders now open, the top one excepted: added when a heading is written, removed
  // when the level is finished, so a folder counts as a loop only below itself.
  std::unordered_set<Id> on_path_;
};

// &#NNN; or &#xHH; at the start of `text`: the code point and the reference's length. Zero,
// surrogates and values beyond U+10FFFF are no references (they stay literal).
std::optional<std::pair<std::uint32_t, std::size_t>> numeric_reference(std::string_view text) {
  // The shortest reference, such as "&#9;", has four characters; this check also covers the read
  // of text[2] below.
  if (text.size() < 4 || text[0] != '&' || text[1] != '#') return std::nullopt;
  std::size_t i = 2;
  const bool hex = text[i] == 'x' || text[i] == 'X';
  if (hex) ++i;
  const std::size_t digits_from = i;
  std::uint32_t value = 0;
  // Eight digits at most keep `value` within 32 bits, since even FFFFFFFF fits. With a ninth digit
  // the loop stops on a digit instead of the semicolon, and the text is no reference.
  for (; i < text.size() && i - digits_from < 8; ++i) {
    const char c = text[i];
    int digit = -1;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (hex && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    if (digit < 0) break;
    value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
  }
  if (i == digits_from || i >= text.size() || text[i] != ';') return std::nullopt;
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  // `i` stands on the semicolon, hence the one added. "&#x4E2D;" has its digits at 3 to 6 and the
  // semicolon at 7, which gives 0x4E2D and length 8.
  return std::pair{value, i + 1};
}

// One left-to-right pass, so that what decoding produces is never decoded again.
std::string decode_references(std::string_view text) {
  // Names match in lower case and with their semicolon. &nbsp; becomes a plain blank, so
  // html_to_text can trim it at the ends.
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&nbsp;", ' '}};
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    const std::string_view rest = text.substr(amp);
    bool matched = false;
    for (const auto& [name, c] : kNamed) {
      if (rest.starts_with(name)) {
        out += c;
        i = amp + name.size();
        matched = true;
        break;
      }
    }
    if (matched) continue;
    if (auto ref = numeric_reference(rest)) {
      append_utf8(out, ref->first);
      i = amp + ref->second;
      continue;
    }
    // An ampersand that starts no known reference is kept, and the scan moves one character past
    // it, so "?a=1&b=2" comes through unchanged.
    out += '&';
    i = amp + 1;
  }
  return out;
}

// The ">" that ends the start tag beginning at `from`: one inside a quoted attribute value (as
// in HREF="data:text/html,<b>x</b>") does not. npos when the tag does not end on this text.
std::size_t start_tag_end(std::string_view text, std::size_t from) {
  // A quotation mark opens a value only directly after "="; elsewhere it is ordinary text.
  // Apostrophes do not quote here, so a ">" between them ends the tag.
  bool quoted = false;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"') quoted = false;
    } else if (c == '"' && i > from && text[i - 1] == '=') {
      quoted = true;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

// The folder that the following lines fill. The defaults describe the root; `path` is what
// ImportKeys looks up to find folders and bookmarks that already exist.
struct Frame {
  Id folder_id = 0;
  ImportKeys::PathId path = ImportKeys::kRoot;
  std::size_t depth = 0;  // folders below the root
};

// Keeps a stack of frames whose last one receives the next items: a folder heading pushes, a
// closing list line pops. The bottom root frame is never popped, so stack_.back() is valid
// throughout. ImportKeys is kept up to date with each insertion, so repeats within the file are
// recognised as well as items stored earlier.
class Reader {
 public:
  Reader(db::Connection& conn, ImportKeys keys)
      : conn_(conn), keys_(std::move(keys)), now_(clock::now_secs()) {
    stack_.push_back(Frame{});
  }

  Result<void> line(std::string_view text) {
    const std::size_t dl = text.find("<DL");
    if (dl != std::string_view::npos) {
      // Some exporters open a folder's list on its own line ("<DT><H3>Bar</H3><DL><p>"): the
      // folder's frame is pushed by its heading, as when the list follows on the next line.
      if (auto heading = folder_heading(text.substr(0, dl))) {
        KES_TRY(folder_line(heading->tag, heading->inner));
        // A list opened and closed on the same line, as in "<DT><H3>Bar</H3><DL><p></DL><p>", has
        // no later closing line, so the frame its heading pushed comes off here.
        if (text.find("</DL", dl) != std::string_view::npos && stack_.size() >= 2) {
          stack_.pop_back();
        }
        return {};
      }
      if (text.find("<H3") == std::string_view::npos && stack_.size() == 1) {
        stack_.push_back(stack_.back());
      }
      return {};
    }
    if (text.find("</DL") != std::string_view::npos) {
      // Surplus closing lines are ignored, which keeps the root frame in place.
      if (stack_.size() >= 2) stack_.pop_back();
      return {};
    }
    if (auto heading = folder_heading(text)) return folder_line(heading->tag, heading->inner);
    if (text.find("<DT") == std::string_view::npos) return {};
    const std::size_t a = text.find("<A");
    if (a != std::string_view::npos) return bookmark_line(text.substr(a));
    return {};
  }

  // Rows inserted, folders and bookmarks alike; folders that were merged and bookmarks that were
  // skipped do not count.
  std::uint64_t count() const { return count_; }

 private:
  // A missing, unreadable, zero or negative ADD_DATE becomes the time the import began.
  // LAST_MODIFIED falls back to the creation time instead, so ADD_DATE="1700000000" alone sets
  // both to 1700000000.
  store::TimePair times_of(std::string_view tag) const {
    store::TimePair times;
    const auto added = attr_i64(tag, "ADD_DATE");
    times.created_at = added && *added > 0 ? *added : now_;
    const auto modified = attr_i64(tag, "LAST_MODIFIED");
    times.updated_at = modified && *modified > 0 ? *modified : times.created_at;
    return times;
  }

  // Both views point into the line being read and own nothing.
  struct Heading {
    std::string_view tag;    // from "<H3" to before its ">"
    std::string_view inner;  // between the start tag and "</H3"
  };

  // A "<DT>" line's folder heading, complete on this line.
  static std::optional<Heading> folder_heading(std::string_view text) {
    if (text.find("<DT") == std::string_view::npos) return std::nullopt;
    const std::size_t h3 = text.find("<H3");
    if (h3 == std::string_view::npos) return std::nullopt;
    const std::size_t gt = start_tag_end(text, h3);
    if (gt == std::string_view::npos) return std::nullopt;
    const std::size_t close = text.find("</H3", gt + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return Heading{text.substr(h3, gt - h3), text.substr(gt + 1, close - gt - 1)};
  }

  Result<void> folder_line(std::string_view tag, std::string_view inner) {
    // A copy, because the pushes below may move the elements of stack_.
    const Frame top = stack_.back();
    if (top.depth >= kMaxFolderDepth) {
      // Too deep: the level stays, so this folder's items land in the deepest folder and its
      // closing line pops only this copy.
      stack_.push_back(top);
      return {};
    }
    const std::string title = html_to_text(inner);
    const auto path = keys_.child_path(top.path, title);
    // A folder of this title at this path is reused: its id takes the new items, while the dates
    // and tags in the file are ignored and nothing is counted.
    if (auto known = keys_.folder(path)) {
      stack_.push_back(Frame{*known, path, top.depth + 1});
      return {};
    }
    // The empty url is what makes the row a folder; the exporters tell folders by it.
    auto id = store::insert_node(conn_, top.folder_id, title, "", attr_tags(tag), std::nullopt,
                                 std::nullopt, times_of(tag));
    if (!id) return fail(std::move(id).error());
    // Recorded right after the insertion, so that a later heading of the same title under the same
    // parent joins this folder instead of making a second one.
    keys_.add_key(top.path, title, "");
    keys_.set_folder(path, *id);
    stack_.push_back(Frame{*id, path, top.depth + 1});
    ++count_;
    return {};
  }

  Result<void> bookmark_line(std::string_view tag) {
    auto href = attr_value(tag, "HREF");
    if (!href) return {};
    const std::size_t gt = start_tag_end(tag, 0);
    if (gt == std::string_view::npos) return {};
    // Without a closing tag on this line the bookmark is still taken, with an empty title.
    const std::size_t close = tag.find("</A>", gt + 1);
    const std::string title = close == std::string_view::npos
                                  ? std::string()
                                  : html_to_text(tag.substr(gt + 1, close - gt - 1));
    // Checked before add_key and the insertion, since a row with an empty url would be read as a
    // folder.
    if (href->empty()) return {};
    const Frame& top = stack_.back();
    // Same folder path, title and address as a known bookmark: skipped and not counted. This has
    // to run before *href is moved away below.
    if (!keys_.add_key(top.path, title, *href)) return {};
    store::NewBookmark bm;
    bm.parent_id = top.folder_id;
    bm.title = title;
    bm.url = std::move(*href);
    bm.tags = attr_tags(tag);
    bm.favicon = attr_value(tag, "ICON");
    bm.times = times_of(tag);
    auto inserted = store::append_bookmark(conn_, bm);
    if (!inserted) return fail(std::move(inserted).error());
    ++count_;
    return {};
  }

  db::Connection& conn_;
  ImportKeys keys_;
  std::int64_t now_;
  std::vector<Frame> stack_;
  std::uint64_t count_ = 0;
};

}  // namespace

// Each character is looked at once, so the ampersands written here are not escaped again: a<b & c
// becomes a&lt;b &amp; c. Bytes of multi-byte UTF-8 characters pass through the default case.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A failed walk returns its error, and the text gathered so far is dropped.
Result<std::string> export_bookmarks_html_frame(db::Connection& conn) {
  std::string out(kHead);
  Writer writer(conn);
  KES_TRY(writer.write_tree(out));
  out += kTail;
  return out;
}

std::string html_to_text(std::string_view fragment) {
  std::string plain;
  plain.reserve(fragment.size());
  bool in_tag = false;
  bool after_text_lt = false;  // a "<" that opens no tag is text, and so is the ">" closing it
  for (std::size_t i = 0; i < fragment.size(); ++i) {
    const char c = fragment[i];
    if (in_tag) {
      if (c == '>') in_tag = false;
    } else if (c == '<') {
      const char next = i + 1 < fragment.size() ? fragment[i + 1] : '\0';
      // A tag needs a letter, "/" or "!" right after "<". In "a < b > c" a blank follows, so both
      // signs stay, whereas in "x > y" the ">" is dropped. A "<" at the very end is text.
      const bool opens_tag = (next >= 'A' && next <= 'Z') || (next >= 'a' && next <= 'z') ||
                             next == '/' || next == '!';
      if (opens_tag) {
        in_tag = true;
      } else {
        plain += c;
        after_text_lt = true;
      }
    } else if (c != '>') {
      plain += c;
    } else if (after_text_lt) {
      plain += c;
      after_text_lt = false;
    }
  }
  // Decoding follows the removal of tags, so "&lt;b&gt;" ends up as the text "<b>" and is not
  // taken for a tag. Trimming comes last to catch blanks that decoding produced.
  return std::string(trim_white_space(decode_references(plain)));
}

// An absent attribute, or one whose closing quotation mark is missing, gives none; NAME="" gives
// an empty string. The end is searched in the raw text, so an encoded &quot; inside the value does
// not cut it short.
std::optional<std::string> attr_value(std::string_view tag, std::string_view name) {
  std::string needle(name);
  needle += "=\"";
  const std::size_t at = tag.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t from = at + needle.size();
  const std::size_t end = tag.find('"', from);
  if (end == std::string_view::npos) return std::nullopt;
  return decode_references(tag.substr(from, end - from));
}

// No attribute gives no pieces. Empty pieces are kept: "a,,b" gives three, and an empty value
// gives one.
std::vector<std::string> attr_tags(std::string_view tag) {
  std::vector<std::string> pieces;
  auto value = attr_value(tag, "TAGS");
  if (!value) return pieces;
  std::string_view rest = *value;
  for (;;) {
    const std::size_t comma = rest.find(',');
    pieces.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return pieces;
}

std::optional<std::int64_t> attr_i64(std::string_view tag, std::string_view name) {
  auto value = attr_value(tag, name);
  if (!value) return std::nullopt;
  std::string_view text = *value;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A sign with no digits after it is no number.
  if (text.empty()) return std::nullopt;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Gathered as a negative number, because the lowest value has no positive counterpart.
  std::int64_t acc = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tested before the multiplication, which could overflow. Division rounds towards zero, which
    // makes the limit exact: after -922337203685477580 a digit 8 still fits and a 9 is refused.
    if (acc < (kMin + digit) / 10) return std::nullopt;
    acc = acc * 10 - digit;
  }
  if (negative) return acc;
  // 9223372036854775808 is one more than the type can hold; with a minus sign it was accepted
  // above.
  if (acc == kMin) return std::nullopt;
  return -acc;
}

// Existing folders and bookmarks are loaded once, before the first line, and then serve the whole
// text. The first failing line ends the import; rows inserted before it are not undone here, so
// that is left to the caller.
Result<std::uint64_t> import_html(db::Connection& conn, std::string_view text) {
  auto keys = store::import_keys(conn);
  if (!keys) return fail(std::move(keys).error());
  Reader reader(conn, std::move(*keys));
  std::size_t pos = 0;
  // The "<=" allows a last turn with an empty line when the text is empty or ends in a newline;
  // the break below ends the loop there.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(pos, end - pos);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view line = trim_white_space(raw);
    if (!line.empty()) KES_TRY(reader.line(line));
    if (end == text.size()) break;
    pos = end + 1;
  }
  return reader.count();
}

}  // namespace kes::mod_bookmarks::html_import_export
