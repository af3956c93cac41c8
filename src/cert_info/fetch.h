// Fetching a site's end-entity certificate over TLS, without sending any request.
//
// Every operation here blocks its thread: a connect waits up to 8 s per address and every read or
// write of the handshake up to 8 s. Call them from the blocking pool or a thread of your own, never
// from the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cert_info/record.h"
#include "records/history.h"
#include "util/result.h"

namespace kes::cert_info {

struct HttpsTarget {
  std::string host;  // IPv6 literals without brackets
  std::uint16_t port = 443;
};

// The host and port an https URL names; nothing for another scheme, a URL without a host or text
// that is not a URL.
std::optional<HttpsTarget> parse_https_target(std::string_view url);

// The verified fetch: the chain is checked against the trusted roots (SSL_CERT_FILE and
// SSL_CERT_DIR are honoured) and the certificate against the host.
Result<records::CertInfo> query_certificate(std::string_view url);

enum class CertVerdict { Expired, NotYetValid, NameMismatch, NameMatches };

struct CertProbe {
  records::CertInfo info;
  CertVerdict verdict = CertVerdict::NameMismatch;
};

// Seconds since the Unix epoch, UTC.
using UnixClock = std::function<std::int64_t()>;

// The lenient fetch for explaining a failed TLS load: any chain and any name are accepted in the
// handshake, then the certificate is judged against `now` (the system clock when empty).
Result<CertProbe> probe_certificate(std::string_view url, const UnixClock& now = {});

// Expiry first, then the start of validity (both bounds inclusive), then the names.
CertVerdict judge_certificate(const Certificate& cert, std::string_view host, std::int64_t now);

bool host_matches_certificate(std::string_view host, const Certificate& cert);
bool dns_name_matches(std::string_view host, std::string_view pattern);

}  // namespace kes::cert_info
