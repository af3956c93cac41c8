/*
 * Parses an X.509 certificate from DER into a Certificate and renders that as the text fields of a
 * CertInfo. parse_certificate is strict about the outer structure and fails on the first malformed
 * part, but keeps extension values as raw bytes. They are decoded on demand by the functions that
 * to_cert_info calls, and there a malformed extension merely leaves its field unset or empty. Most
 * single-valued extensions are looked up through single_extension, while walk_parsed_extensions
 * goes through the whole list in order. Parsed values are copied out of the input, so a
 * Certificate does not depend on the buffer it came from.
 */
#include "cert_info/record.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <string_view>

#include "cert_info/der.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace kes::cert_info {

namespace {

using der::Element;
using der::Reader;

// Replaces a whole name, not just the offending attribute, when one of its values cannot be
// decoded.
inline constexpr std::string_view kInvalidName = "<X509Error: Invalid X.509 name>";

std::vector<std::uint8_t> to_vec(Bytes b) {
  return {b.begin(), b.end()};
}

std::string as_text(Bytes b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Values from the certificate go into JSON text: bytes that are not UTF-8 are replaced.
std::string lossy_text(Bytes b) {
  const std::string raw = as_text(b);
  if (is_valid_utf8(raw)) return raw;
  std::string out;
  // Once the text as a whole is invalid, each byte from 0x80 up is replaced on its own, even
  // within a valid sequence: C3 A9 FF becomes three U+FFFD.
  for (unsigned char c : raw) {
    if (c < 0x80)
      out.push_back(static_cast<char>(c));
    else
      append_utf8(out, 0xFFFD);
  }
  return out;
}

// Reads the three levels of a name: a SEQUENCE of SETs of type and value pairs. Order is kept at
// both levels, as the text form relies on it. An empty SEQUENCE is a valid name without parts.
Result<Name> read_name(const Element& e) {
  if (e.tag != der::kSequence) return fail("name is not a SEQUENCE");
  Name name;
  Reader rdns = der::children(e);
  while (auto set = rdns.next()) {
    if (set->tag != der::kSet) return fail("relative distinguished name is not a SET");
    Rdn rdn;
    Reader attrs = der::children(*set);
    while (auto attr = attrs.next()) {
      if (attr->tag != der::kSequence) return fail("attribute is not a SEQUENCE");
      Reader parts = der::children(*attr);
      auto type = parts.expect(der::kOid);
      auto value = parts.next();
      // Testing after both reads is enough: a failed expect() makes the following next() return
      // nothing as well.
      if (!type || !value || !parts.at_end()) return fail("malformed attribute");
      auto oid = der::oid_text(type->content);
      if (!oid) return fail("malformed attribute type");
      // The string tag is kept with the raw bytes because it decides later how, or whether, the
      // value is shown as text.
      rdn.push_back({std::move(*oid), value->tag, to_vec(value->content)});
    }
    // next() returns nullopt both at the end and on bad input, so failed() has to be asked after
    // each such loop.
    if (attrs.failed()) return fail("malformed relative distinguished name");
    name.push_back(std::move(rdn));
  }
  if (rdns.failed()) return fail("malformed name");
  return name;
}

// Takes one element from the caller's reader, so two calls in a row give the start and then the
// end of validity.
Result<UtcTime> read_validity_time(Reader& r) {
  auto e = r.next();
  if (!e) return fail("missing validity time");
  auto t = der::read_time(*e);
  if (!t) return fail("malformed validity time");
  return UtcTime{t->year, t->month, t->day, t->hour, t->minute, t->second, t->unix_seconds()};
}

// Just the OID is kept. Parameters that follow it, such as the NULL of RSA or the curve of an EC
// key, are neither read nor checked.
Result<std::string> read_algorithm(Reader& r) {
  auto seq = r.expect(der::kSequence);
  if (!seq) return fail("malformed algorithm identifier");
  Reader inner = der::children(*seq);
  auto oid = inner.expect(der::kOid);
  auto text = oid ? der::oid_text(oid->content) : std::nullopt;
  if (!text) return fail("malformed algorithm identifier");
  return *text;
}

// The wrapper is the explicit [3] tag around the list, so there is one more SEQUENCE to open
// before the extensions themselves.
Result<std::vector<Extension>> read_extensions(const Element& wrapper) {
  Reader outer = der::children(wrapper);
  auto list = outer.expect(der::kSequence);
  if (!list) return fail("malformed extensions");
  std::vector<Extension> out;
  Reader items = der::children(*list);
  while (auto ext = items.next()) {
    if (ext->tag != der::kSequence) return fail("extension is not a SEQUENCE");
    Reader parts = der::children(*ext);
    auto oid = parts.expect(der::kOid);
    Extension x;
    // The critical flag is optional and false by default, so its absence is normal and x keeps its
    // initial value.
    if (auto crit = parts.next_if(der::kBoolean))
      x.critical = !crit->content.empty() && crit->content[0];
    auto value = parts.expect(der::kOctetString);
    auto text = oid ? der::oid_text(oid->content) : std::nullopt;
    if (!text || !value || !parts.at_end()) return fail("malformed extension");
    x.oid = std::move(*text);
    // The bytes inside the OCTET STRING are DER again, but stay undecoded here so that a bad
    // extension does not fail the certificate.
    x.value = to_vec(value->content);
    out.push_back(std::move(x));
  }
  if (items.failed()) return fail("malformed extensions");
  return out;
}

// The one occurrence of an extension; nothing when absent or repeated.
const Extension* single_extension(const Certificate& cert, std::string_view oid) {
  const Extension* found = nullptr;
  for (const auto& x : cert.extensions) {
    if (x.oid != oid) continue;
    // A second occurrence makes the choice ambiguous, so neither is used. The caller sees the same
    // null as for an absent extension.
    if (found) return nullptr;
    found = &x;
  }
  return found;
}

// The content of an extension value that must be one SEQUENCE and nothing after it.
std::optional<Element> sole_sequence(const std::vector<std::uint8_t>& value) {
  // The returned element points into the given vector, so the extension must stay alive while the
  // result is in use.
  Reader r(value);
  auto seq = r.expect(der::kSequence);
  if (!seq || !r.at_end()) return std::nullopt;
  return seq;
}

// GeneralNames as (tag, content) pairs; nothing when malformed.
std::optional<std::vector<Element>> general_names(Reader r) {
  std::vector<Element> out;
  while (auto e = r.next()) out.push_back(*e);
  if (r.failed()) return std::nullopt;
  return out;
}

// Narrower than is_byte_text_tag: T61String and BMPString are missing, so a common name in one of
// them makes display_name fall back to the full name.
bool is_display_text_tag(std::uint8_t tag) {
  return tag == der::kUtf8String || tag == der::kNumericString || tag == der::kPrintableString ||
         tag == der::kIa5String;
}

// Nothing is repaired here, unlike in lossy_text: a value of another type or with invalid UTF-8
// gives nullopt, and the caller picks its own fallback.
std::optional<std::string> attribute_text(const NameAttribute& a) {
  if (!is_display_text_tag(a.tag)) return std::nullopt;
  std::string text = as_text(a.value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Searches in encoded order and returns a pointer into name, valid as long as the name is neither
// changed nor destroyed.
const NameAttribute* first_attribute(const Name& name, std::string_view type) {
  for (const auto& rdn : name)
    for (const auto& a : rdn)
      if (a.type == type) return &a;
  return nullptr;
}

// Built once on first use. Keys and values are views of string literals, so they stay valid for
// the life of the program.
const std::map<std::string_view, std::string_view>& attribute_names() {
  static const std::map<std::string_view, std::string_view> names{
      {"2.5.4.3", "CN"},
      {"2.5.4.6", "C"},
      {"2.5.4.7", "L"},
      {"2.5.4.8", "ST"},
      {"2.5.4.10", "O"},
      {"2.5.4.11", "OU"},
      {"0.9.2342.19200300.100.1.25", "DC"},
      {"1.2.840.113549.1.9.1", "Email"},
      {"2.5.4.0", "objectClass"},
      {"2.5.4.1", "aliasedEntryName"},
      {"2.5.4.2", "knowledgeInformation"},
      {"2.5.4.4", "surname"},
      {"2.5.4.5", "serialNumber"},
      {"2.5.4.9", "streetAddress"},
      {"2.5.4.12", "title"},
      {"2.5.4.13", "description"},
      {"2.5.4.14", "searchGuide"},
      {"2.5.4.15", "businessCategory"},
      {"2.5.4.16", "postalAddress"},
      {"2.5.4.17", "postalCode"},
      {"2.5.4.41", "name"},
      {"2.5.4.42", "givenName"},
      {"2.5.4.43", "initials"},
      {"2.5.4.44", "generationQualifier"},
      {"2.5.4.45", "uniqueIdentifier"},
      {"2.5.4.46", "dnQualifier"},
      {"0.9.2342.19200300.100.1.1", "uid"},
      {"1.2.840.113549.1.9.2", "unstructuredName"},
      {"1.3.6.1.4.1.311.60.2.1.1", "msJurisdictionLocality"},
      {"1.3.6.1.4.1.311.60.2.1.2", "msJurisdictionStateOrProvince"},
      {"1.3.6.1.4.1.311.60.2.1.3", "msJurisdictionCountry"},
  };
  return names;
}

// Types whose bytes are copied into a distinguished name as they stand, provided they form valid
// UTF-8.
bool is_byte_text_tag(std::uint8_t tag) {
  switch (tag) {
    case 0x12:  // NumericString
    case 0x1A:  // VisibleString
    case 0x13:  // PrintableString
    case 0x1B:  // GeneralString
    case 0x07:  // ObjectDescriptor
    case 0x19:  // GraphicString
    case 0x14:  // T61String
    case 0x15:  // VideotexString
    case 0x0C:  // UTF8String
    case 0x16:  // IA5String
      return true;
    default:
      return false;
  }
}

// Accepts surrogate pairs too and refuses an odd byte count or a lone surrogate. The pair D83D
// DE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600.
std::optional<std::string> decode_utf16be(Bytes b) {
  if (b.size() % 2) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < b.size(); i += 2) {
    std::uint32_t u = (b[i] << 8) | b[i + 1];
    if (u >= 0xD800 && u < 0xDC00) {
      if (i + 3 >= b.size()) return std::nullopt;
      const std::uint32_t lo = (b[i + 2] << 8) | b[i + 3];
      if (lo < 0xDC00 || lo >= 0xE000) return std::nullopt;
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      // Skips the low half of the pair; the loop's own step skips the high half.
      i += 2;
    } else if (u >= 0xDC00 && u < 0xE000) {
      return std::nullopt;
    }
    append_utf8(out, u);
  }
  return out;
}

std::string upper_hex(Bytes b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (auto c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

// An empty string means that the digest could not be computed. The buffer has room for the longest
// digest, and len says how much of it was used.
std::string digest_hex(const EVP_MD* md, Bytes der) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  if (EVP_Digest(der.data(), der.size(), out.data(), &len, md, nullptr) != 1) return {};
  return colon_hex(Bytes(out.data(), len));
}

std::string time_text(const UtcTime& t) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

// An OID without an entry is returned as dotted text, so the field is never empty for a parsed
// certificate.
std::string signature_algorithm_name(const std::string& oid) {
  static const std::map<std::string_view, std::string_view> names{
      {"1.2.840.113549.1.1.1", "rsaEncryption"},
      {"1.2.840.113549.1.1.5", "sha1WithRSAEncryption"},
      {"1.2.840.113549.1.1.11", "sha256WithRSAEncryption"},
      {"1.2.840.113549.1.1.12", "sha384WithRSAEncryption"},
      {"1.2.840.113549.1.1.13", "sha512WithRSAEncryption"},
      {"1.2.840.10045.2.1", "id-ecPublicKey"},
      {"1.2.840.10045.4.1", "ecdsa-with-SHA1"},
      {"1.2.840.10045.4.3.2", "ecdsa-with-SHA256"},
      {"1.2.840.10045.4.3.3", "ecdsa-with-SHA384"},
      {"1.2.840.10045.4.3.4", "ecdsa-with-SHA512"},
      {"1.2.840.10040.4.1", "DSA"},
      {"1.3.101.112", "Ed25519"},
      {"1.3.101.113", "Ed448"},
  };
  auto it = names.find(oid);
  return it == names.end() ? oid : std::string(it->second);
}

// Shared by key_algorithm_name and key_size, so that the name shown and the way of measuring rest
// on the same identifiers.
inline constexpr std::string_view kRsa = "1.2.840.113549.1.1.1";
inline constexpr std::string_view kEc = "1.2.840.10045.2.1";
inline constexpr std::string_view kDsa = "1.2.840.10040.4.1";

std::string key_algorithm_name(const std::string& oid) {
  static const std::map<std::string_view, std::string_view> names{
      {kRsa, "RSA"},
      {kEc, "EC（椭圆曲线）"},
      {kDsa, "DSA"},
      {"1.3.101.112", "Ed25519"},
      {"1.3.101.113", "Ed448"},
  };
  auto it = names.find(oid);
  return it == names.end() ? oid : std::string(it->second);
}

// Derives the size from the key's encoding, not from its parameters. 0 means that the size is
// unknown or the key malformed.
std::uint32_t key_size(const Certificate& cert) {
  const auto& key = cert.key_bits;
  if (cert.key_algorithm == kRsa) {
    Reader r(key);
    auto seq = r.expect(der::kSequence);
    if (!seq) return 0;
    Reader parts = der::children(*seq);
    auto modulus = parts.expect(der::kInteger);
    // A first byte from 0x80 up would make the modulus negative. A modulus whose top bit is set
    // therefore carries a leading 00.
    if (!modulus || modulus->content.empty() || modulus->content[0] >= 0x80) return 0;
    // Leaves out that leading byte: 2048 bits are stored as 257 bytes, and 8 * 256 is 2048.
    return static_cast<std::uint32_t>(8 * (modulus->content.size() - 1));
  }
  if (cert.key_algorithm == kEc) {
    if (key.empty()) return 0;
    // An uncompressed point is a marker byte and two coordinates: 65 bytes give (520 - 8) / 2 =
    // 256.
    if (key[0] == 4) return static_cast<std::uint32_t>((8 * key.size() - 8) / 2);
    // A compressed point carries one coordinate after the marker: 33 bytes give 264 - 8 = 256.
    if (key[0] == 2 || key[0] == 3) return static_cast<std::uint32_t>(8 * key.size() - 8);
    return 0;
  }
  if (cert.key_algorithm == kDsa) {
    Reader r(key);
    auto value = r.expect(der::kInteger);
    return value ? static_cast<std::uint32_t>(8 * value->content.size()) : 0;
  }
  if (cert.key_algorithm == "1.2.643.2.2.19") return static_cast<std::uint32_t>(8 * key.size());
  return 0;
}

std::optional<std::vector<std::string>> key_usage(const Certificate& cert) {
  const Extension* x = single_extension(cert, "2.5.29.15");
  if (!x) return std::nullopt;
  Reader r(x->value);
  auto bits = r.expect(der::kBitString);
  // The first content byte of a BIT STRING counts the unused bits at its end, so it must be there
  // and lie between 0 and 7.
  if (!bits || !r.at_end() || bits->content.empty() || bits->content[0] > 7) return std::nullopt;
  static constexpr std::array<std::string_view, 9> kNames{"数字签名", "内容承诺", "密钥加密",
                                                          "数据加密", "密钥协商", "证书签名",
                                                          "CRL 签名", "仅加密",   "仅解密"};
  const Bytes data = bits->content.subspan(1);
  std::vector<std::string> out;
  // Bit 0 is the top bit of the first byte. Content 05 A0 has data byte 1010 0000 and gives
  // entries 0 and 2 of kNames. The ninth name needs a second byte, and a shorter string just means
  // that the bit is not set.
  for (std::size_t bit = 0; bit < kNames.size(); ++bit) {
    const std::size_t byte = bit / 8;
    if (byte < data.size() && (data[byte] & (0x80 >> (bit % 8)))) out.emplace_back(kNames[bit]);
  }
  return out;
}

std::optional<std::vector<std::string>> extended_key_usage(const Certificate& cert) {
  const Extension* x = single_extension(cert, "2.5.29.37");
  if (!x) return std::nullopt;
  auto seq = sole_sequence(x->value);
  if (!seq) return std::nullopt;
  std::vector<std::string> oids;
  Reader r = der::children(*seq);
  while (auto e = r.next()) {
    // One malformed entry discards the whole list, so that a partial set of purposes is not shown
    // as if it were complete.
    auto oid = e->tag == der::kOid ? der::oid_text(e->content) : std::nullopt;
    if (!oid) return std::nullopt;
    oids.push_back(std::move(*oid));
  }
  if (r.failed()) return std::nullopt;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kKnown{{
      {"2.5.29.37.0", "任意扩展密钥用法"},
      {"1.3.6.1.5.5.7.3.1", "服务器身份验证"},
      {"1.3.6.1.5.5.7.3.2", "客户端身份验证"},
      {"1.3.6.1.5.5.7.3.3", "代码签名"},
      {"1.3.6.1.5.5.7.3.4", "安全电子邮件"},
      {"1.3.6.1.5.5.7.3.8", "时间戳"},
      {"1.3.6.1.5.5.7.3.9", "OCSP 签名"},
  }};
  std::vector<std::string> out;
  // Known purposes come out in the order of kKnown and once each, however the certificate lists
  // them.
  for (const auto& [oid, text] : kKnown)
    if (std::find(oids.begin(), oids.end(), oid) != oids.end()) out.emplace_back(text);
  // Purposes without a text follow as dotted OIDs, in certificate order and with repeats kept.
  for (const auto& oid : oids) {
    const bool known =
        std::any_of(kKnown.begin(), kKnown.end(), [&](const auto& k) { return k.first == oid; });
    if (!known) out.push_back(oid);
  }
  return out;
}

struct BasicConstraints {
  bool ca = false;
  std::optional<std::uint32_t> path_len;
};

// Nullopt covers an absent, repeated or malformed extension. Both fields are optional in the
// encoding, so an empty SEQUENCE is valid and means not a CA and no path limit.
std::optional<BasicConstraints> basic_constraints(const Certificate& cert) {
  const Extension* x = single_extension(cert, "2.5.29.19");
  if (!x) return std::nullopt;
  auto seq = sole_sequence(x->value);
  if (!seq) return std::nullopt;
  BasicConstraints bc;
  Reader r = der::children(*seq);
  if (auto b = r.next_if(der::kBoolean)) {
    if (b->content.size() != 1) return std::nullopt;
    bc.ca = b->content[0] != 0;
  }
  if (auto n = r.next_if(der::kInteger)) {
    auto v = der::small_unsigned(n->content);
    // Refuses a value that the 32-bit field could not hold instead of cutting it short.
    if (!v || *v > UINT32_MAX) return std::nullopt;
    bc.path_len = static_cast<std::uint32_t>(*v);
  }
  // A field of the wrong type or in the wrong order is not consumed by next_if, so it is still
  // there and shows up here.
  if (!r.at_end()) return std::nullopt;
  return bc;
}

// The URIs among GeneralNames.
void append_uris(const std::vector<Element>& names, std::vector<std::string>& out) {
  for (const auto& n : names)
    if (n.tag == der::context(6)) out.push_back(lossy_text(n.content));
}

// The entries that the list of parsed extensions gives, in certificate order.
void walk_parsed_extensions(const Certificate& cert, records::CertInfo& info) {
  // Unlike single_extension, this loop handles repeated extensions: lists from each occurrence are
  // appended, and for the two key identifiers the last usable one wins.
  for (const auto& x : cert.extensions) {
    if (x.oid == "2.5.29.35") {  // authority key identifier
      auto seq = sole_sequence(x.value);
      if (!seq) continue;
      Reader r = der::children(*seq);
      auto id = r.next_if(der::context(0));
      // Issuer and serial number may follow the identifier. They are read past, not used, so that
      // the check for leftovers does not reject them.
      r.next_if(der::context_constructed(1));
      r.next_if(der::context(2));
      if (!r.at_end()) continue;
      if (id) info.authorityKeyIdentifier = colon_hex(id->content);
    } else if (x.oid == "2.5.29.14") {  // subject key identifier
      Reader r(x.value);
      auto id = r.expect(der::kOctetString);
      if (id && r.at_end()) info.subjectKeyIdentifier = colon_hex(id->content);
    } else if (x.oid == "2.5.29.32") {  // certificate policies
      auto seq = sole_sequence(x.value);
      if (!seq) continue;
      // Results are gathered here and added to info after the whole extension has been read, so a
      // malformed one contributes nothing. The two branches below work the same way.
      std::vector<std::string> found;
      bool ok = true;
      Reader r = der::children(*seq);
      while (auto info_seq = r.next()) {
        // Policy qualifiers after the OID are left unread on purpose of display: just the policy
        // identifier goes into the record.
        Reader p = der::children(*info_seq);
        auto oid = info_seq->tag == der::kSequence ? p.expect(der::kOid) : std::nullopt;
        auto text = oid ? der::oid_text(oid->content) : std::nullopt;
        if (!text) {
          ok = false;
          break;
        }
        found.push_back(std::move(*text));
      }
      if (ok && !r.failed()) info.policies.insert(info.policies.end(), found.begin(), found.end());
    } else if (x.oid == "2.5.29.31") {  // CRL distribution points
      auto seq = sole_sequence(x.value);
      if (!seq) continue;
      std::vector<std::string> found;
      bool ok = true;
      Reader points = der::children(*seq);
      while (auto point = points.next()) {
        if (point->tag != der::kSequence) {
          ok = false;
          break;
        }
        Reader fields = der::children(*point);
        auto dp = fields.next_if(der::context_constructed(0));
        // A distribution point may lack a name and give, say, just an issuer. That is well-formed,
        // so it is skipped without failing the list.
        if (!dp) continue;
        Reader choice = der::children(*dp);
        auto full = choice.next_if(der::context_constructed(0));
        if (!full) continue;  // a name relative to the issuer
        auto names = general_names(der::children(*full));
        if (!names) {
          ok = false;
          break;
        }
        append_uris(*names, found);
      }
      if (ok && !points.failed())
        info.crlDistributionPoints.insert(info.crlDistributionPoints.end(), found.begin(),
                                          found.end());
    } else if (x.oid == "1.3.6.1.5.5.7.1.1") {  // authority information access
      auto seq = sole_sequence(x.value);
      if (!seq) continue;
      std::vector<std::string> found;
      bool ok = true;
      Reader r = der::children(*seq);
      while (auto access = r.next()) {
        Reader p = der::children(*access);
        auto method = access->tag == der::kSequence ? p.expect(der::kOid) : std::nullopt;
        auto location = p.next();
        auto text = method ? der::oid_text(method->content) : std::nullopt;
        // Both parts must be present even for access methods that are not collected, as a broken
        // entry discards the whole extension.
        if (!text || !location) {
          ok = false;
          break;
        }
        // Keeps OCSP locations given as URIs. Other methods, such as the issuer's certificate, are
        // valid but not recorded.
        if (*text == "1.3.6.1.5.5.7.48.1" && location->tag == der::context(6))
          found.push_back(lossy_text(location->content));
      }
      if (ok && !r.failed()) info.ocspUrls.insert(info.ocspUrls.end(), found.begin(), found.end());
    }
  }
}

}  // namespace

// Follows the fixed field order of X.509, as each read consumes the next element of a shared
// reader. Moving a step would make it see the wrong field. The signature value is not read, and no
// signature is checked here.
Result<Certificate> parse_certificate(Bytes bytes) {
  Reader top(bytes);
  auto cert_seq = top.expect(der::kSequence);
  if (!cert_seq) return fail("not a DER SEQUENCE");
  Reader cert_parts = der::children(*cert_seq);
  auto tbs = cert_parts.expect(der::kSequence);
  if (!tbs) return fail("missing tbsCertificate");
  Certificate cert;
  // Reads the algorithm beside the signed part. cert_parts already stands behind tbs, whose
  // content gets a reader of its own below.
  auto outer_alg = read_algorithm(cert_parts);
  if (!outer_alg) return fail(std::move(outer_alg).error());
  cert.signature_algorithm = std::move(*outer_alg);

  Reader t = der::children(*tbs);
  // Version 1 certificates omit this field, in which case version_value keeps its initial value.
  if (auto v = t.next_if(der::context_constructed(0))) {
    Reader inner = der::children(*v);
    auto n = inner.expect(der::kInteger);
    auto value = n ? der::small_unsigned(n->content) : std::nullopt;
    if (!value) return fail("malformed version");
    cert.version_value = *value;
  }
  auto serial = t.expect(der::kInteger);
  if (!serial) return fail("malformed serial number");
  cert.serial = to_vec(serial->content);
  // The copy of the algorithm inside the signed part must be well-formed but is not stored or
  // compared with the outer one.
  if (auto alg = read_algorithm(t); !alg) return fail(std::move(alg).error());
  auto issuer = t.next();
  if (!issuer) return fail("missing issuer");
  auto issuer_name = read_name(*issuer);
  if (!issuer_name) return fail(std::move(issuer_name).error());
  cert.issuer = std::move(*issuer_name);
  auto validity = t.expect(der::kSequence);
  if (!validity) return fail("malformed validity");
  Reader v = der::children(*validity);
  auto nb = read_validity_time(v);
  if (!nb) return fail(std::move(nb).error());
  auto na = read_validity_time(v);
  if (!na) return fail(std::move(na).error());
  cert.not_before = *nb;
  cert.not_after = *na;
  auto subject = t.next();
  if (!subject) return fail("missing subject");
  auto subject_name = read_name(*subject);
  if (!subject_name) return fail(std::move(subject_name).error());
  cert.subject = std::move(*subject_name);
  auto spki = t.expect(der::kSequence);
  if (!spki) return fail("malformed subject public key info");
  Reader k = der::children(*spki);
  auto key_alg = read_algorithm(k);
  if (!key_alg) return fail(std::move(key_alg).error());
  cert.key_algorithm = std::move(*key_alg);
  auto key = k.expect(der::kBitString);
  // The content must hold at least the byte that counts unused bits, as subspan(1) below needs it.
  if (!key || key->content.empty()) return fail("malformed subject public key");
  cert.key_bits = to_vec(key->content.subspan(1));
  // The optional issuer and subject unique identifiers are consumed, in primitive or constructed
  // form, and dropped. Left in place, they would hide the extensions and fail the final check.
  t.next_if(der::context(1));
  t.next_if(der::context_constructed(1));
  t.next_if(der::context(2));
  t.next_if(der::context_constructed(2));
  if (auto ext = t.next_if(der::context_constructed(3))) {
    auto list = read_extensions(*ext);
    if (!list) return fail(std::move(list).error());
    cert.extensions = std::move(*list);
  }
  // Also catches a malformed header met by one of the optional reads above, since a failing next()
  // leaves its bytes unconsumed.
  if (!t.at_end()) return fail("unexpected data in tbsCertificate");
  return cert;
}

// Returns nullopt if the extension is absent, repeated or malformed. Kinds of names without a
// branch below are left out, so the list can be empty although the extension is there.
std::optional<std::vector<AltName>> subject_alt_names(const Certificate& cert) {
  const Extension* x = single_extension(cert, "2.5.29.17");
  if (!x) return std::nullopt;
  auto seq = sole_sequence(x->value);
  if (!seq) return std::nullopt;
  auto names = general_names(der::children(*seq));
  if (!names) return std::nullopt;
  std::vector<AltName> out;
  for (const auto& n : *names) {
    if (n.tag == der::context(1))
      out.push_back({AltName::Kind::Email, to_vec(n.content)});
    else if (n.tag == der::context(2))
      out.push_back({AltName::Kind::Dns, to_vec(n.content)});
    else if (n.tag == der::context(6))
      out.push_back({AltName::Kind::Uri, to_vec(n.content)});
    else if (n.tag == der::context(7))
      out.push_back({AltName::Kind::Ip, to_vec(n.content)});
  }
  return out;
}

// Looks at the first common name alone; if that one has no displayable text, a later one is not
// tried.
std::optional<std::string> subject_common_name(const Certificate& cert) {
  const NameAttribute* cn = first_attribute(cert.subject, "2.5.4.3");
  return cn ? attribute_text(*cn) : std::nullopt;
}

// Gives upper-case pairs, so 0A FF becomes "0A:FF"; empty input gives an empty string.
std::string colon_hex(Bytes bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(':');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

std::string ip_address_text(Bytes b) {
  if (b.size() == 4) {
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
  }
  // An entry that is neither 4 nor 16 bytes long is no address, so its bytes are shown as hex and
  // not dropped.
  if (b.size() != 16) return colon_hex(b);
  const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](auto c) { return c == 0; }) &&
                      b[10] == 0xFF && b[11] == 0xFF;
  if (mapped) return "::ffff:" + ip_address_text(b.subspan(12));
  std::array<unsigned, 8> groups{};
  for (int i = 0; i < 8; ++i) groups[i] = (b[2 * i] << 8) | b[2 * i + 1];
  // Looks for the longest run of zero groups to shorten to "::". If there is none, best_start
  // stays -1 and matches no index.
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // A single zero group is written out as 0. The strict comparison lets the first of two equally
    // long runs win.
    if (j - i >= 2 && j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // With the loop's own step this lands behind the run: a run of 5 from group 2 moves i to 6
      // and then to 7.
      i += best_len - 1;
      continue;
    }
    // No separator is added after "::", so the groups 2001, db8, five zeros and 1 come out as
    // "2001:db8::1".
    if (!out.empty() && out.back() != ':') out.push_back(':');
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  return out;
}

// Joins the parts in encoded order, not reversed, with ", " between them and " + " between
// attributes that share one part. Values are not escaped, so the text is for display and cannot be
// split back reliably.
std::string distinguished_name_text(const Name& name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i) out += ", ";
    for (std::size_t j = 0; j < name[i].size(); ++j) {
      const auto& a = name[i][j];
      if (j) out += " + ";
      const auto& names = attribute_names();
      auto it = names.find(a.type);
      out += it != names.end() ? std::string(it->second) : "OID(" + a.type + ")";
      out += "=";
      if (is_byte_text_tag(a.tag)) {
        std::string text = as_text(a.value);
        if (!is_valid_utf8(text)) return std::string(kInvalidName);
        out += text;
      } else if (a.tag == der::kBmpString) {
        auto text = decode_utf16be(a.value);
        if (!text) return std::string(kInvalidName);
        out += *text;
      } else {
        // A value of another type is shown as its content bytes in hex, without tag and length.
        out += upper_hex(a.value);
      }
    }
  }
  return out;
}

// Prefers the common name. Without a usable one it shows the full name, which can be empty or
// kInvalidName.
std::string display_name(const Name& name) {
  if (const NameAttribute* cn = first_attribute(name, "2.5.4.3"))
    if (auto text = attribute_text(*cn)) return *text;
  return distinguished_name_text(name);
}

// der_bytes must be the encoding that cert was parsed from: the fingerprints are taken over these
// bytes, and nothing here checks that the two belong together.
records::CertInfo to_cert_info(const Certificate& cert, Bytes der_bytes) {
  records::CertInfo info;
  info.keyAlgorithm = key_algorithm_name(cert.key_algorithm);
  info.keySize = key_size(cert);
  if (auto sans = subject_alt_names(cert)) {
    for (const auto& san : *sans) {
      switch (san.kind) {
        case AltName::Kind::Dns:
          info.sanDns.push_back(lossy_text(san.value));
          break;
        case AltName::Kind::Email:
          info.sanEmail.push_back(lossy_text(san.value));
          break;
        case AltName::Kind::Uri:
          info.sanUri.push_back(lossy_text(san.value));
          break;
        case AltName::Kind::Ip:
          info.sanIp.push_back(ip_address_text(san.value));
          break;
      }
    }
  }
  // For these three extensions a nullopt leaves the record's fields as they were initialised.
  if (auto ku = key_usage(cert)) info.keyUsage = std::move(*ku);
  if (auto eku = extended_key_usage(cert)) info.extendedKeyUsage = std::move(*eku);
  if (auto bc = basic_constraints(cert)) {
    info.isCa = bc->ca;
    info.pathLen = bc->path_len;
  }
  walk_parsed_extensions(cert, info);
  info.sha256 = digest_hex(EVP_sha256(), der_bytes);
  info.sha1 = digest_hex(EVP_sha1(), der_bytes);
  if (const NameAttribute* o = first_attribute(cert.issuer, "2.5.4.10"))
    info.issuerOrganization = attribute_text(*o);
  info.subject = display_name(cert.subject);
  info.issuer = display_name(cert.issuer);
  info.subjectDn = distinguished_name_text(cert.subject);
  info.issuerDn = distinguished_name_text(cert.issuer);
  info.notBefore = time_text(cert.not_before);
  info.notAfter = time_text(cert.not_after);
  // The encoded version counts from 0, so 2 is shown as 3. Capping the value at UINT32_MAX - 1
  // before adding 1 keeps a huge one from wrapping in the 32-bit field.
  info.version =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(cert.version_value, UINT32_MAX - 1) + 1);
  // Uses the exact content bytes, so a leading 00 that marks the number as positive is shown as
  // well.
  info.serial = colon_hex(cert.serial);
  info.signatureAlgorithm = signature_algorithm_name(cert.signature_algorithm);
  return info;
}

}  // namespace kes::cert_info
