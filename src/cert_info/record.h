// The certificate display record: one X.509 certificate read from its DER bytes and turned into
// `records::CertInfo`, whose values are already display text.
//
// Parsing keeps what the display needs exactly as encoded (the serial's content bytes, each
// attribute's string type, every extension occurrence), so that repeated or malformed parts give
// the empty values the display promises instead of whatever a general library would make of them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "records/history.h"
#include "util/result.h"

namespace kes::cert_info {

using Bytes = std::span<const std::uint8_t>;

// One attribute of a relative distinguished name: its type OID in dotted form, the value's tag
// and the value's content bytes.
struct NameAttribute {
  std::string type;
  std::uint8_t tag = 0;
  std::vector<std::uint8_t> value;
};
using Rdn = std::vector<NameAttribute>;
using Name = std::vector<Rdn>;

struct Extension {
  std::string oid;
  bool critical = false;
  std::vector<std::uint8_t> value;  // the OCTET STRING's content
};

struct UtcTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t unix_seconds = 0;
};

struct Certificate {
  std::uint64_t version_value = 0;  // as encoded; 0 when the field is absent
  std::vector<std::uint8_t> serial;
  std::string signature_algorithm;  // dotted OID
  Name issuer;
  UtcTime not_before;
  UtcTime not_after;
  Name subject;
  std::string key_algorithm;  // dotted OID
  std::vector<std::uint8_t>
      key_bits;  // the subjectPublicKey BIT STRING without its unused-bits byte
  std::vector<Extension> extensions;  // in certificate order, repeats kept
};

// A subject alternative name entry the display keeps.
struct AltName {
  enum class Kind { Email, Dns, Uri, Ip } kind;
  std::vector<std::uint8_t> value;
};

// Reads the structure of a DER certificate (bytes after it are ignored). The text says which
// part is malformed.
Result<Certificate> parse_certificate(Bytes der);

// The typed accessors: nothing when the extension is absent, malformed or present more than once.
std::optional<std::vector<AltName>> subject_alt_names(const Certificate& cert);
// The first commonName of the subject when it is text (UTF8String, NumericString,
// PrintableString or IA5String holding valid UTF-8).
std::optional<std::string> subject_common_name(const Certificate& cert);

// Builds the record; never fails.
records::CertInfo to_cert_info(const Certificate& cert, Bytes der);

std::string display_name(const Name& name);
std::string distinguished_name_text(const Name& name);

// Address text of an iPAddress entry: dotted quad for 4 bytes, RFC 5952 text for 16, colon hex
// for any other length.
std::string ip_address_text(Bytes bytes);
// Two upper-case hex digits per byte joined by ":".
std::string colon_hex(Bytes bytes);

}  // namespace kes::cert_info
