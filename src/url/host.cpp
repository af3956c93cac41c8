// Host parsing: IPv6, IPv4 (with its hex and octal number forms), opaque hosts and domains
// (UTS #46 through ICU).
#include <unicode/uidna.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "url/url_internal.h"
#include "util/unicode.h"

namespace kes::url::detail {
namespace {

// Turns the host text of a URL into its normal form, appended to `out`, or refuses it. parse_host
// picks the route: bracketed text is parsed as IPv6 and written back, an opaque host is checked
// and encoded, and anything else is percent-decoded, turned into ASCII, checked for forbidden
// bytes and rewritten as dotted IPv4 when its last label is a number. Plain ASCII domains take a
// fast path; the rest go to ICU through a per-thread cache. Text already in `out` is kept: its
// length is remembered as a mark, and new text goes behind it.
constexpr bool is_forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0a:
    case 0x0d:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Computed at compile time, so the check costs one lookup per byte. It adds the control bytes,
// 0x7f and "%" to the forbidden host bytes; opaque hosts are held to the smaller set.
struct ForbiddenDomainTable {
  bool in[256] = {};
  constexpr ForbiddenDomainTable() {
    for (int c = 0; c < 256; ++c) {
      in[c] = c <= 0x1f || c == '%' || c == 0x7f ||
              is_forbidden_host_byte(static_cast<unsigned char>(c));
    }
  }
};
constexpr ForbiddenDomainTable kForbiddenDomain;

bool is_forbidden_domain_byte(unsigned char c) {
  return kForbiddenDomain.in[c];
}

// ---- IPv6 ----------------------------------------------------------------------------------

bool parse_ipv6(std::string_view in, std::uint16_t (&address)[8]) {
  for (auto& piece : address) piece = 0;
  std::size_t p = 0;
  const std::size_t n = in.size();
  // Reading past the end gives -1, which equals no character, so the lookahead below needs no
  // bounds checks of its own.
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };
  int piece_index = 0;
  int compress = -1;
  if (at(p) == ':') {
    if (at(p + 1) != ':') return false;
    p += 2;
    // The "::" takes up one piece itself, and `compress` is the index of the piece after it: 1 for
    // "::1".
    compress = ++piece_index;
  }
  while (at(p) != -1) {
    // Stops a ninth piece before it is written past the end of the array.
    if (piece_index == 8) return false;
    if (at(p) == ':') {
      if (compress != -1) return false;
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // Four digits at most keep the value within 16 bits; a fifth is neither "." nor ":" and is
    // refused below.
    while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return false;
      // The digits just read as hex belong to a decimal IPv4 tail, so step back and read them
      // again. The tail fills two pieces and must start at index 6 or earlier.
      p -= static_cast<std::size_t>(length);
      if (piece_index > 6) return false;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return false;
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return false;
        while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A digit after a leading zero is refused, so "01" fails here, while parse_ipv4 would
            // read it as octal.
            return false;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return false;
          ++p;
        }
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return false;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon at the end ("1:") is refused; in "1::" the second colon is still to be
      // read, so that passes.
      if (at(p) == -1) return false;
    } else if (at(p) != -1) {
      return false;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    // Moves the pieces read after "::" to the end, last one first. For "1::2", `compress` is 2 and
    // one swap exchanges address[2] with address[7], which leaves the zeros in between.
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::uint16_t t = address[piece_index];
      address[piece_index] = address[compress + swaps - 1];
      address[compress + swaps - 1] = t;
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return false;
  }
  return true;
}

void serialize_ipv6(const std::uint16_t (&address)[8], std::string& out) {
  // The first longest run of two or more zero pieces is compressed to "::".
  int compress = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // Starting from a best length of 1 leaves a lone zero piece written out, and the strict
    // comparison keeps the earlier of two equal runs.
    if (j - i > best_len) {
      best_len = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('[');
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // Past index 0 the piece before has already written one colon, so one more completes the
      // "::".
      out.append(i == 0 ? "::" : ":");
      ignore0 = true;
      continue;
    }
    unsigned v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = (v >> shift) & 15;
      // Leading zeros are dropped, but the last digit is always written, so a zero piece gives
      // "0".
      if (digit != 0 || started || shift == 0) {
        out.push_back(kHex[digit]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
}

// ---- IPv4 ----------------------------------------------------------------------------------

constexpr std::uint64_t kNumberCap = std::uint64_t(1) << 40;  // far above any valid address

// Parses one dotted part; false when it is not a number in decimal, octal ("0...") or hex ("0x").
bool parse_ipv4_number(std::string_view in, std::uint64_t& value) {
  // A bare "0x" counts as 0, and "08" fails because 8 is not an octal digit.
  if (in.empty()) return false;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    radix = 16;
    in.remove_prefix(2);
  } else if (in.size() >= 2 && in[0] == '0') {
    radix = 8;
    in.remove_prefix(1);
  }
  value = 0;
  for (char c : in) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return false;
    value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
    // Clamping at every digit keeps a long run from wrapping around to a small number; the cap
    // still fails the range checks in parse_ipv4.
    if (value > kNumberCap) value = kNumberCap;
  }
  return true;
}

// The last label alone decides, with one trailing dot ignored. "foo.0x4" therefore goes to
// parse_ipv4 and is refused there instead of passing as a domain.
bool ends_in_a_number(std::string_view domain) {
  if (!domain.empty() && domain.back() == '.') {
    domain.remove_suffix(1);
    if (domain.empty()) return false;
  }
  std::size_t dot = domain.rfind('.');
  std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  if (last.empty()) return false;
  bool all_digits = true;
  for (char c : last) all_digits = all_digits && is_ascii_digit(c);
  // Digits are enough even when they form no valid number: "1.09" answers true here and parse_ipv4
  // then refuses it.
  if (all_digits) return true;
  std::uint64_t ignored;
  return parse_ipv4_number(last, ignored);
}

bool parse_ipv4(std::string_view in, std::string& out) {
  std::string_view parts[5];
  int count = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = in.find('.', start);
    // The fifth slot is for the empty part behind a trailing dot, as in "1.2.3.4."; a sixth part
    // must stop here, before the write.
    if (count == 5) return false;
    parts[count++] = in.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts[count - 1].empty() && count > 1) --count;
  if (count > 4) return false;
  std::uint64_t numbers[4];
  for (int i = 0; i < count; ++i) {
    if (!parse_ipv4_number(parts[i], numbers[i])) return false;
  }
  for (int i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return false;
  }
  // The limit depends on the number of parts: 2^32 for one, 2^24 for two, 2^16 for three and 2^8
  // for four.
  if (numbers[count - 1] >= (std::uint64_t(1) << (8 * (5 - count)))) return false;
  std::uint64_t ipv4 = numbers[count - 1];
  for (int i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.append(std::to_string((ipv4 >> shift) & 255));
    if (shift) out.push_back('.');
  }
  return true;
}

// ---- Domains -------------------------------------------------------------------------------

bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

// UTS #46 as the URL standard asks for it: non-transitional, CheckBidi and CheckJoiners on,
// UseSTD3ASCIIRules off. The converter is immutable, so one serves every thread.
const UIDNA* uts46() {
  static const struct Converter {
    UIDNA* idna = nullptr;
    Converter() {
      UErrorCode status = U_ZERO_ERROR;
      idna = uidna_openUTS46(
          UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
      // The null stays for the life of the process, and uts46_to_ascii then refuses every domain
      // it is given.
      if (U_FAILURE(status)) idna = nullptr;
    }
    ~Converter() {
      if (idna) uidna_close(idna);
    }
  } converter;
  return converter.idna;
}

// What only VerifyDnsLength (empty labels, lengths) and CheckHyphens would refuse; the URL
// standard runs with both off, so a 64-byte "xn--" label or "a..b" is a valid domain.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

bool uts46_to_ascii(std::string_view domain, std::string& out) {
  const UIDNA* idna = uts46();
  if (!idna || domain.size() > 0x7fffffff) return false;
  const std::size_t mark = out.size();
  // Mapping can lengthen the text, but rarely by more than a few bytes per label.
  std::size_t capacity = domain.size() * 2 + 16;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.resize(mark + capacity);
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const std::int32_t length = uidna_nameToASCII_UTF8(
        idna, domain.data(), static_cast<std::int32_t>(domain.size()), out.data() + mark,
        static_cast<std::int32_t>(capacity), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      // On overflow ICU answers the length it needs, so the second attempt has room for the whole
      // result.
      capacity = static_cast<std::size_t>(length);
      continue;
    }
    // Broken IDNA rules are reported in info.errors, not in `status`, so both are tested. A domain
    // that maps to nothing is refused too.
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0 || length <= 0) break;
    out.resize(mark + static_cast<std::size_t>(length));
    return true;
  }
  out.resize(mark);
  return false;
}

// Per-thread memory of recent non-ASCII domains: a browser meets the same few hosts over and
// over, and UTS #46 costs several times a lookup here (bench/url_bench measures both).
struct IdnCache {
  static constexpr std::size_t kSlots = 64;
  struct Slot {
    std::string domain, ascii;
    bool ok = false, used = false;
  };
  Slot slots[kSlots];
  // Domains that hash to the same slot replace each other, so a caller must compare the stored
  // domain before using the slot.
  Slot& slot_for(std::string_view domain) {
    return slots[std::hash<std::string_view>{}(domain) % kSlots];
  }
};

thread_local IdnCache t_idn_cache;

bool idn_domain_to_ascii(std::string_view domain, std::string& out) {
  IdnCache::Slot& slot = t_idn_cache.slot_for(domain);
  // `used` keeps a fresh slot, whose domain is empty, from counting as a match. Refusals are
  // remembered too, with an empty `ascii`, so a hit on one adds nothing to `out`.
  if (slot.used && slot.domain == domain) {
    out.append(slot.ascii);
    return slot.ok;
  }
  const std::size_t mark = out.size();
  const bool ok = uts46_to_ascii(domain, out);
  slot.used = true;
  slot.ok = ok;
  slot.domain.assign(domain);
  slot.ascii.assign(ok ? std::string_view(out).substr(mark) : std::string_view());
  return ok;
}

// Lower-cases a plain ASCII domain straight into `out`. False when the domain needs UTS #46
// (non-ASCII bytes, or a label starting with "xn--"), with `out` left as it was.
bool ascii_domain_fast_path(std::string_view domain, std::string& out) {
  const std::size_t mark = out.size();
  out.resize(mark + domain.size());
  char* dst = out.data() + mark;
  bool label_start = true;
  for (std::size_t i = 0; i < domain.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(domain[i]);
    // OR-ing 0x20 folds "X" onto "x", a cheap test that spares most labels the full prefix
    // comparison.
    if (c >= 0x80 || (label_start && (c | 0x20) == 'x' && starts_with_xn(domain.substr(i, 4)))) {
      out.resize(mark);
      return false;
    }
    dst[i] = ascii_lower(static_cast<char>(c));
    label_start = c == '.';
  }
  return true;
}

bool domain_to_ascii(std::string_view domain, std::string& out) {
  // The fast path lets forbidden ASCII bytes such as a space through; parse_host tests for them
  // afterwards.
  if (ascii_domain_fast_path(domain, out)) return true;
  // Bytes that are not UTF-8 decode to U+FFFD, which no domain may hold.
  if (!kes::is_valid_utf8(domain)) return false;
  return idn_domain_to_ascii(domain, out);
}

}  // namespace

// After a false answer `out` can still hold appended text, for instance when a forbidden byte is
// found, so callers must go by the result. An empty input that is not opaque succeeds and appends
// nothing.
bool parse_host(std::string_view input, bool opaque, std::string& out) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return false;
    std::uint16_t address[8];
    if (!parse_ipv6(input.substr(1, input.size() - 2), address)) return false;
    serialize_ipv6(address, out);
    return true;
  }
  if (opaque) {
    // An opaque host is neither percent-decoded nor tested for being an IPv4 address.
    for (char c : input) {
      if (is_forbidden_host_byte(static_cast<unsigned char>(c))) return false;
    }
    append_encoded(out, input, EncodeSet::kC0Control);
    return true;
  }
  std::string decoded;
  std::string_view domain = input;
  if (input.find('%') != std::string_view::npos) {
    decoded.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
      // Decoding runs once. A malformed escape stays as it is, and its "%" is refused by the check
      // below, as is the one left when "%2541" becomes "%41".
      if (input[i] == '%' && i + 2 < input.size() && hex_value(input[i + 1]) >= 0 &&
          hex_value(input[i + 2]) >= 0) {
        decoded.push_back(
            static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
        i += 2;
      } else {
        decoded.push_back(input[i]);
      }
    }
    domain = decoded;
  }
  const std::size_t mark = out.size();
  if (!domain_to_ascii(domain, out)) return false;
  std::string_view ascii = std::string_view(out).substr(mark);
  // This has to follow decoding and mapping, since they can produce such bytes: "a%2Fb" has become
  // "a/b" by now.
  for (char c : ascii) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return false;
  }
  if (ends_in_a_number(ascii)) {
    // `ascii` points into `out`, which is about to be cut back and rewritten, so parse_ipv4 needs
    // its own copy.
    std::string domain_copy(ascii);
    out.resize(mark);
    return parse_ipv4(domain_copy, out);
  }
  return true;
}

}  // namespace kes::url::detail
