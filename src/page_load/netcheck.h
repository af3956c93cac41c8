// The connection check before a tab is pointed at a web page: resolve the host, open a TCP
// connection within one deadline over all addresses, and for https run a verified TLS handshake
// whose every read and write has its own deadline. The first thing that goes wrong becomes
// LoadFailureDetails in words for the user; a certificate problem is narrowed down by a lenient
// probe of the server's certificate.
//
// Blocking; callable from any thread. A check keeps its own sockets and touches no shared state.
// Nothing of Asio or OpenSSL appears here: resolver, connector, probe and proxy lookup are plain
// functions that tests replace.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "page_load/load_failure.h"
#include "util/result.h"

namespace kes::page_load {

// An error of the resolver or a socket: its category name (as written to `error_kind`), the
// operating system's error number when it came from a system call, and its text.
struct NetError {
  std::string kind;
  std::optional<int> os_code;
  std::string message;
};

// The category name of a Linux errno value ("ConnectionRefused" for ECONNREFUSED, ...,
// "Uncategorized" for numbers without a category).
std::string_view errno_kind(int err);
// The error of a failed system call: its category, the number and strerror's text.
NetError errno_error(int err);
// The error of a failed getaddrinfo (`gai` its answer, `sys_errno` errno at that moment): no OS
// number except for EAI_SYSTEM; "NotFound" for EAI_NONAME and EAI_NODATA.
NetError resolver_error(int gai, int sys_errno);

LoadFailureDetails classify_connect_error(const NetError& error);

// What the lenient certificate probe found.
enum class CertVerdict { Expired, NotYetValid, HostMismatch, Untrusted };
struct CertFinding {
  std::optional<std::string> cert_json;  // the certificate record's JSON text
  std::string not_before;                // validity bounds as the record writes them (UTC)
  std::string not_after;
  std::vector<std::string> san_dns;  // DNS names of the subject alternative name, in order
  CertVerdict verdict = CertVerdict::Untrusted;
};
// Answers what the probe found, or why it failed. An empty probe runs nothing.
using CertProbe = std::function<Result<CertFinding>(std::string_view url)>;

// A numeric socket address as the resolver gave it.
struct Endpoint {
  std::string address;  // "127.0.0.1", "::1"
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};
using Resolver = std::function<Result<std::vector<Endpoint>, NetError>(std::string_view host,
                                                                       std::uint16_t port)>;
// Opens a TCP connection within `time_left`; answers the connected socket's descriptor, which the
// caller then owns.
using Connector =
    std::function<Result<int, NetError>(const Endpoint& to, std::chrono::milliseconds time_left)>;
// The environment (getenv); none for a variable that is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// True when the platform routes the address through a proxy.
using PlatformProxy = std::function<bool(std::string_view url)>;

struct NetcheckHooks {
  Resolver resolve;     // empty: the system resolver (getaddrinfo)
  Connector connect;    // empty: a TCP connect bounded by the time left
  CertProbe probe;      // empty: no probe
  EnvLookup env;        // empty: the process environment
  PlatformProxy proxy;  // empty: only the environment decides
  std::chrono::milliseconds connect_deadline{3000};
  std::chrono::milliseconds handshake_step{3000};
};
// The hooks classify_network_error(url) uses; start-up and tests set them.
void set_netcheck_hooks(NetcheckHooks hooks);
NetcheckHooks netcheck_hooks();

// The lenient certificate fetch of the certificate inspector as the check's probe. It blocks
// (8 s per address and per stalled read), as the check itself does.
CertProbe certificate_probe();
// The installed hooks with the certificate probe: what the program and kes-netcheck check with.
NetcheckHooks standard_netcheck_hooks();

// Whether a proxy applies to a `scheme` address of `host` by the environment: http_proxy /
// HTTP_PROXY for http, https_proxy / HTTPS_PROXY for https, else all_proxy / ALL_PROXY, unless
// no_proxy / NO_PROXY names the host, one of its parent domains or "*".
bool env_proxy_applies(std::string_view scheme, std::string_view host, const EnvLookup& env);

// Cause and details of a failed handshake whose TLS text is `tls_text`; runs the probe on `url`
// when the text hints at the certificate.
LoadFailureDetails diagnose_tls_failure(std::string_view tls_text, std::string_view url,
                                        const NetcheckHooks& hooks);
LoadFailureDetails diagnose_tls_failure(std::string_view tls_text, std::string_view url);

// Empty when the address is not http(s), does not parse, has no host, goes through a proxy, or
// when the server was reached (and for https the handshake succeeded).
std::optional<LoadFailureDetails> classify_network_error(std::string_view url,
                                                         const NetcheckHooks& hooks);
std::optional<LoadFailureDetails> classify_network_error(std::string_view url);

}  // namespace kes::page_load
