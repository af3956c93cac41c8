/*
 * Reads and writes the CSV text that passwords travel in, finds a record's value by its header
 * name and turns time text into a number. Reader::next parses one record per call and leaves pos_
 * just behind it, so calling it until it gives an empty optional walks the whole text. record_text
 * joins fields through field_text, which quotes what next would otherwise split on or take for
 * quoting.
 */
#include <charconv>
#include <utility>

#include "mod_passwords/csv.h"
#include "util/unicode.h"

namespace kes::mod_passwords::csv {

Result<std::optional<Record>> Reader::next() {
  // Empty lines hold no record.
  while (pos_ < text_.size() && (text_[pos_] == '\n' || text_[pos_] == '\r')) ++pos_;
  if (pos_ >= text_.size()) return std::optional<Record>();
  Record record;
  std::string field;
  // A double quote opens a quoted section only as a field's first character; anywhere else it
  // is part of the text. After the closing quote the field goes on unquoted.
  bool at_field_start = true;
  bool quoted = false;
  for (;;) {
    if (pos_ >= text_.size()) {
      if (quoted) return fail(std::string("unterminated quoted field"));
      // A last line without a line end still counts, so "a," at the end of the text gives "a" and
      // an empty field.
      record.push_back(std::move(field));
      return std::optional<Record>(std::move(record));
    }
    const char c = text_[pos_++];
    if (quoted) {
      if (c != '"') {
        field += c;
      } else if (pos_ < text_.size() && text_[pos_] == '"') {
        // A doubled quote inside a quoted section stands for one: "a""b" reads as a"b.
        field += '"';
        ++pos_;
      } else {
        quoted = false;
      }
      continue;
    }
    // The flag is cleared by whichever character comes first, so in a"b the quote is kept as text.
    const bool first = std::exchange(at_field_start, false);
    if (c == '"' && first) {
      quoted = true;
    } else if (c == ',') {
      record.push_back(std::exchange(field, {}));
      at_field_start = true;
    } else if (c == '\n' || c == '\r') {
      // CR LF is consumed as one line end.
      if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
      record.push_back(std::move(field));
      return std::optional<Record>(std::move(record));
    } else {
      field += c;
    }
  }
}

std::string field_text(std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(field);
  std::string out = "\"";
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string record_text(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    out += field_text(fields[i]);
  }
  out += '\n';
  return out;
}

std::optional<std::string> field_by_header(const std::vector<std::string>& headers,
                                           const Record& record, std::string_view name) {
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (headers[i] != name) continue;
    // The first header of that name decides; a record too short to reach its column has no value.
    if (i >= record.size()) return std::nullopt;
    std::string_view value = trim_white_space(record[i]);
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::int64_t> parse_time(std::string_view text) {
  text = trim_white_space(text);
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // Checking the digits first also turns away "+-5", which would pass as -5 once the plus is
  // removed below.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a minus sign but not a plus.
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // An out-of-range number sets ec and so gives no time.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Numbers this large are scaled down from thousandths: 1700000000000 becomes 1700000000, while
  // 1700000000 stays as it is.
  if (value >= 100'000'000'000) value /= 1000;
  return value;
}

}  // namespace kes::mod_passwords::csv
