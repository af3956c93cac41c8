// A small strict reader for the DER subset that certificates use. It keeps what a general X.509
// library normalises away (an INTEGER's exact content bytes, an attribute's string type) and lets
// the record builder decide what a malformed or repeated part gives.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kes::cert_info::der {

using Bytes = std::span<const std::uint8_t>;

// Universal tags used here.
inline constexpr std::uint8_t kBoolean = 0x01;
inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kBitString = 0x03;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kNull = 0x05;
inline constexpr std::uint8_t kOid = 0x06;
inline constexpr std::uint8_t kUtf8String = 0x0C;
inline constexpr std::uint8_t kNumericString = 0x12;
inline constexpr std::uint8_t kPrintableString = 0x13;
inline constexpr std::uint8_t kT61String = 0x14;
inline constexpr std::uint8_t kIa5String = 0x16;
inline constexpr std::uint8_t kUtcTime = 0x17;
inline constexpr std::uint8_t kGeneralizedTime = 0x18;
inline constexpr std::uint8_t kBmpString = 0x1E;
inline constexpr std::uint8_t kSequence = 0x30;
inline constexpr std::uint8_t kSet = 0x31;

// Context-specific tags: [n] primitive and [n] constructed.
constexpr std::uint8_t context(unsigned n) {
  return static_cast<std::uint8_t>(0x80 | n);
}
constexpr std::uint8_t context_constructed(unsigned n) {
  return static_cast<std::uint8_t>(0xA0 | n);
}

// One element: its identifier octet (low-tag-number form only), its content bytes and the whole
// encoding (header included).
struct Element {
  std::uint8_t tag = 0;
  Bytes content;
  Bytes encoded;
};

// Reads elements one after another from a byte range. A malformed header or a length that runs
// past the range makes the reader fail for good.
class Reader {
 public:
  explicit Reader(Bytes bytes) : rest_(bytes) {}

  bool at_end() const { return rest_.empty(); }
  bool failed() const { return failed_; }
  // The next element's tag without consuming it; nullopt at the end or after a failure.
  std::optional<std::uint8_t> peek_tag() const;
  // The next element; nullopt at the end or on malformed input.
  std::optional<Element> next();
  // The next element when its tag is `tag`; nullopt (consuming nothing) otherwise.
  std::optional<Element> next_if(std::uint8_t tag);
  // The next element, which must carry `tag`; anything else fails the reader.
  std::optional<Element> expect(std::uint8_t tag);

 private:
  Bytes rest_;
  bool failed_ = false;
};

// The content of an element read as a sequence of elements.
inline Reader children(const Element& e) {
  return Reader(e.content);
}

// OBJECT IDENTIFIER content as dotted text; nullopt when malformed.
std::optional<std::string> oid_text(Bytes content);

// INTEGER content as an unsigned value when it is non-negative and fits in 64 bits.
std::optional<std::uint64_t> small_unsigned(Bytes content);

// UTCTime or GeneralizedTime in the "Z" form certificates use.
struct Time {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t unix_seconds() const;
};
std::optional<Time> read_time(const Element& e);

}  // namespace kes::cert_info::der
