/*
 * Cuts DER bytes into tagged elements and decodes the few value types its callers need. A Reader
 * holds the unread remainder and takes elements from its front; each element is a view into the
 * caller's buffer, so that buffer must outlive it. Nested structures are walked by opening another
 * Reader on an element's content, and a failure there does not reach the outer one. The value
 * decoders report bad input as nullopt and do not change any reader.
 */
#include "cert_info/der.h"

namespace kes::cert_info::der {

namespace {

struct Header {
  std::uint8_t tag;
  std::size_t header_len;
  std::size_t content_len;
};

// The length is decoded here but not compared with the bytes that follow; next() does that.
std::optional<Header> read_header(Bytes b) {
  if (b.size() < 2) return std::nullopt;
  const std::uint8_t tag = b[0];
  if ((tag & 0x1F) == 0x1F) return std::nullopt;  // high tag numbers never occur in certificates
  const std::uint8_t first = b[1];
  if (first < 0x80) return Header{tag, 2, first};
  // Long form: 82 01 0A has count 2 and gives 0x010A, so 266 content bytes after a 4-byte header.
  const std::size_t count = first & 0x7F;
  if (count == 0 || count > 8 || b.size() < 2 + count) return std::nullopt;  // indefinite: not DER
  std::uint64_t len = 0;
  for (std::size_t i = 0; i < count; ++i) len = (len << 8) | b[2 + i];
  return Header{tag, 2 + count, static_cast<std::size_t>(len)};
}

int digits(const std::uint8_t* p, int n) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return -1;
    v = v * 10 + (p[i] - '0');
  }
  return v;
}

// The year is counted from March so that the leap day comes last. 1970-01-01 becomes year 1969
// with era 4, doy 306 and doe 135080, and 584388 + 135080 - 719468 is 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::optional<std::uint8_t> Reader::peek_tag() const {
  if (failed_ || rest_.empty()) return std::nullopt;
  return rest_[0];
}

std::optional<Element> Reader::next() {
  if (failed_ || rest_.empty()) return std::nullopt;
  const auto h = read_header(rest_);
  // Subtracting the header from the remainder cannot wrap, whereas adding it to a huge encoded
  // length could.
  if (!h || h->content_len > rest_.size() - h->header_len) {
    failed_ = true;
    return std::nullopt;
  }
  Element e;
  e.tag = h->tag;
  e.content = rest_.subspan(h->header_len, h->content_len);
  e.encoded = rest_.subspan(0, h->header_len + h->content_len);
  rest_ = rest_.subspan(h->header_len + h->content_len);
  return e;
}

std::optional<Element> Reader::next_if(std::uint8_t tag) {
  if (peek_tag() != tag) return std::nullopt;
  return next();
}

std::optional<Element> Reader::expect(std::uint8_t tag) {
  auto e = next_if(tag);
  if (!e) failed_ = true;
  return e;
}

std::optional<std::string> oid_text(Bytes c) {
  if (c.empty() || (c.back() & 0x80)) return std::nullopt;
  std::string out;
  std::uint64_t value = 0;
  bool first = true;
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (value == 0 && c[i] == 0x80) return std::nullopt;  // non-minimal arc
    // The next shift by 7 would push set bits out of the 64-bit value.
    if (value > (UINT64_MAX >> 7)) return std::nullopt;
    value = (value << 7) | (c[i] & 0x7F);
    if (c[i] & 0x80) continue;
    if (first) {
      // The first value packs two arcs: 42 gives "1.2", and from 80 upwards all belongs to top arc
      // 2, so 85 gives "2.5".
      const std::uint64_t top = value < 40 ? 0 : value < 80 ? 1 : 2;
      out = std::to_string(top) + "." + std::to_string(value - top * 40);
      first = false;
    } else {
      out += "." + std::to_string(value);
    }
    value = 0;
  }
  return out;
}

std::optional<std::uint64_t> small_unsigned(Bytes c) {
  if (c.empty() || (c[0] & 0x80)) return std::nullopt;
  // Skips sign padding but keeps the last byte, so a lone 00 still reads as 0.
  std::size_t i = 0;
  while (i + 1 < c.size() && c[i] == 0) ++i;
  if (c.size() - i > 8) return std::nullopt;
  std::uint64_t v = 0;
  for (; i < c.size(); ++i) v = (v << 8) | c[i];
  return v;
}

std::optional<Time> read_time(const Element& e) {
  const auto& c = e.content;
  Time t;
  const std::uint8_t* p = c.data();
  if (e.tag == kUtcTime && c.size() == 13 && c[12] == 'Z') {
    const int yy = digits(p, 2);
    if (yy < 0) return std::nullopt;
    t.year = yy < 50 ? 2000 + yy : 1900 + yy;
    p += 2;
  } else if (e.tag == kGeneralizedTime && c.size() == 15 && c[14] == 'Z') {
    t.year = digits(p, 4);
    if (t.year < 0) return std::nullopt;
    p += 4;
  } else {
    return std::nullopt;
  }
  t.month = digits(p, 2);
  t.day = digits(p + 2, 2);
  t.hour = digits(p + 4, 2);
  t.minute = digits(p + 6, 2);
  t.second = digits(p + 8, 2);
  // The lower bounds also catch the -1 that digits() returns for a non-digit. Second 60 admits a
  // leap second.
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour < 0 || t.hour > 23 ||
      t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 60)
    return std::nullopt;
  return t;
}

std::int64_t Time::unix_seconds() const {
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         hour * 3600 + minute * 60 + second;
}

}  // namespace kes::cert_info::der
