/*
 * Connects to an https host, drives a TLS handshake and turns the peer's certificate into a
 * record. query_certificate lets the library verify chain and name, while probe_certificate
 * accepts what is presented and adds a verdict from judge_certificate. Both take the same path:
 * parse the target, resolve, try the addresses in order, handshake, then encode and parse the
 * certificate. OpenSSL itself does not touch the socket; handshake passes bytes between its memory
 * buffers and Connection, which owns the socket and the deadlines. Each fetch uses its own
 * Connection, so nothing is shared between calls.
 */
#include "cert_info/fetch.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <ctime>
#include <memory>
#include <system_error>
#include <vector>

#include "url/url.h"

namespace kes::cert_info {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Applies to each single wait, not to a fetch as a whole; a slow peer that keeps sending can take
// longer in total.
constexpr auto kDeadline = std::chrono::seconds(8);

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// Reports the newest queued error and then empties the queue, so a later failure on this thread
// cannot pick up a stale reason.
std::string openssl_error_text() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Gives timeouts their own text, because a cancelled operation would otherwise complete with an
// "aborted" error.
std::string timed_out_text() {
  return boost::system::error_code(asio::error::timed_out).message();
}

bool is_ip_literal(std::string_view host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(std::string(host), ec);
  return !ec;
}

// One TCP connection with the deadlines of both fetches.
class Connection {
 public:
  // Resolves the target; the resolver's error text on failure.
  Result<tcp::resolver::results_type> resolve(const HttpsTarget& target) {
    tcp::resolver resolver(io_);
    boost::system::error_code ec;
    // The port is already a number, so numeric_service spares a service-name lookup. This call
    // blocks without kDeadline.
    auto results = resolver.resolve(target.host, std::to_string(target.port),
                                    tcp::resolver::numeric_service, ec);
    if (ec) return fail(ec.message());
    return results;
  }

  // Connects to one address within the deadline; the error text on failure.
  Result<void> connect(const tcp::endpoint& endpoint) {
    boost::system::error_code closed;
    // Drops the socket of an earlier failed attempt. async_connect then opens a new one of the
    // endpoint's own family, so an IPv4 address can follow an IPv6 one.
    socket_.close(closed);
    bool done = false;
    boost::system::error_code result;
    // The handler writes to locals by reference, which is sound because run_until does not return
    // before the handler has run.
    socket_.async_connect(endpoint, [&](const boost::system::error_code& ec) {
      done = true;
      result = ec;
    });
    if (!run_until(done)) return fail(timed_out_text());
    if (result) return fail(result.message());
    return {};
  }

  // Waits until the socket can be read (or written) within the deadline.
  bool wait(tcp::socket::wait_type type) {
    bool done = false;
    boost::system::error_code result;
    socket_.async_wait(type, [&](const boost::system::error_code& ec) {
      done = true;
      result = ec;
    });
    // False covers both a timeout and a socket error; the callers report either as a timeout.
    return run_until(done) && !result;
  }

  // Sends every byte within the deadline per stalled write; the error text on failure. The
  // socket layer's sends never raise SIGPIPE on a peer that has gone.
  Result<void> send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      boost::system::error_code ec;
      // A write may take just part of the data, so the loop drops what was accepted and goes on
      // with the rest.
      const std::size_t n = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        if (!wait(tcp::socket::wait_write)) return fail(timed_out_text());
        continue;
      }
      if (ec) return fail(ec.message());
      bytes.remove_prefix(n);
    }
    return {};
  }

  // Some bytes from the peer within the deadline; empty when it closed the connection.
  Result<std::string> receive_some() {
    for (;;) {
      char buf[16384];
      boost::system::error_code ec;
      const std::size_t n = socket_.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        if (!wait(tcp::socket::wait_read)) return fail(timed_out_text());
        continue;
      }
      // An empty string is free to mean "closed", since a successful read here returns at least
      // one byte.
      if (ec == asio::error::eof) return std::string();
      if (ec) return fail(ec.message());
      return std::string(buf, n);
    }
  }

  // Call this after connect(), which closes the old socket and with it the mode set on it. Without
  // it, read_some and write_some would block and the deadlines in wait() would never come into
  // play.
  void set_non_blocking() {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
  }

 private:
  // Runs the loop until the pending operation completes or kDeadline passes. On a timeout it
  // cancels the operation and runs the loop again until the aborted handler has been called;
  // returning sooner would leave a handler that refers to locals of a finished caller.
  bool run_until(const bool& done) {
    // An io_context that has run out of work stays stopped, and a later run returns at once unless
    // it is restarted.
    io_.restart();
    io_.run_for(kDeadline);
    if (done) return true;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
    io_.restart();
    io_.run();
    return false;
  }

  // Declared before socket_, which is built on it and must be destroyed first.
  asio::io_context io_;
  tcp::socket socket_{io_};
};

enum class Verify { ChainAndName, Nothing };

// The stage lets the callers tell a local setup problem from a failure while talking to the peer,
// as they word the two differently.
struct TlsFailure {
  enum class Stage { Init, Handshake } stage;
  std::string text;
};

// Runs the TLS handshake over the connected socket and returns the peer's certificate (null when
// it sent none).
Result<std::unique_ptr<X509, X509Free>, TlsFailure> handshake(Connection& conn,
                                                              const HttpsTarget& target,
                                                              Verify verify) {
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  const auto init_failure = [] {
    return fail_with(TlsFailure{TlsFailure::Stage::Init, openssl_error_text()});
  };
  if (!ctx) return init_failure();
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1)
    return init_failure();
  if (verify == Verify::ChainAndName) {
    // Loads the default trust locations; without them no chain could be verified against a root.
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return init_failure();
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  } else {
    // The handshake then goes on whatever the chain looks like, so that the certificate can be
    // examined afterwards.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl) return init_failure();
  const bool ip = is_ip_literal(target.host);
  // Server names go in SNI; address literals are not names and are never sent there.
  if (!ip && SSL_set_tlsext_host_name(ssl.get(), target.host.c_str()) != 1) return init_failure();
  if (verify == Verify::ChainAndName) {
    // Address literals are compared with the certificate's IP entries and names with its DNS
    // entries, so each needs its own call. A mismatch then makes the handshake itself fail.
    const int ok =
        ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), target.host.c_str())
           : SSL_set1_host(ssl.get(), target.host.c_str());
    if (ok != 1) return init_failure();
  }
  // The TLS library reads and writes memory buffers; the bytes cross the socket here.
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // One of the two may have been created; BIO_free accepts null, so both can be passed.
  if (!in || !out) {
    BIO_free(in);
    BIO_free(out);
    return init_failure();
  }
  // The SSL object now owns both buffers. The raw pointers stay usable while ssl lives and must
  // not be freed here.
  SSL_set_bio(ssl.get(), in, out);
  conn.set_non_blocking();

  const auto handshake_failure = [](std::string text) {
    return fail_with(TlsFailure{TlsFailure::Stage::Handshake, std::move(text)});
  };
  // Moves all that the library has queued to the peer. BIO_read returns a value of zero or less
  // once the buffer is empty, which ends the loop.
  const auto flush = [&]() -> Result<void> {
    char buf[16384];
    int n;
    while ((n = BIO_read(out, buf, sizeof buf)) > 0)
      KES_TRY(conn.send_all(std::string_view(buf, n)));
    return {};
  };
  // Each round lets the library work on the bytes it has, sends what it produced and, if it wants
  // more, feeds it one read from the socket.
  for (;;) {
    // SSL_get_error also looks at this thread's error queue, so a leftover entry would make a
    // plain "want read" look like a failure.
    ERR_clear_error();
    const int r = SSL_connect(ssl.get());
    const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl.get(), r);
    // What the library wrote (a ClientHello, a Finished, an alert) goes out in every case.
    auto sent = flush();
    if (r == 1) {
      // The client's last message may still be unsent when SSL_connect reports success, so a
      // failed send here counts as a failed handshake.
      if (!sent) return handshake_failure(sent.error());
      break;
    }
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // Waiting for an answer makes no sense if the peer did not get our bytes; the read would
      // just run into the deadline.
      if (!sent) return handshake_failure(sent.error());
      auto got = conn.receive_some();
      if (!got) return handshake_failure(got.error());
      if (got->empty()) return handshake_failure("the handshake process was interrupted");
      BIO_write(in, got->data(), static_cast<int>(got->size()));
      continue;
    }
    // A send error is ignored on this path, as the library's own reason says more than the failure
    // to deliver an alert.
    if (err == SSL_ERROR_SSL) {
      const long verify_result = SSL_get_verify_result(ssl.get());
      std::string text = openssl_error_text();
      // Adds the verifier's reason, which the general error lacks: "certificate verify failed"
      // gains, for example, "(certificate has expired)".
      if (verify == Verify::ChainAndName && verify_result != X509_V_OK)
        text += " (" + std::string(X509_verify_cert_error_string(verify_result)) + ")";
      return handshake_failure(std::move(text));
    }
    return handshake_failure("the handshake process was interrupted");
  }
  // The get1 call returns a reference of its own, so the certificate stays valid after ssl and ctx
  // are destroyed on return.
  return std::unique_ptr<X509, X509Free>(SSL_get1_peer_certificate(ssl.get()));
}

struct Parsed {
  std::vector<std::uint8_t> der;
  Certificate cert;
};

// The peer certificate's DER encoding, gated by the TLS library's own parser.
Result<Parsed> encode_and_parse(X509* peer) {
  // Encodes the certificate, decodes it again with OpenSSL and then with parse_certificate. Both
  // parsers must accept the bytes, and the same bytes are later used for the fingerprints.
  ERR_clear_error();
  unsigned char* out = nullptr;
  // With a null pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free after the
  // copy.
  const int len = i2d_X509(peer, &out);
  if (len < 0) return fail("证书编码失败：" + openssl_error_text());
  Parsed parsed;
  parsed.der.assign(out, out + len);
  OPENSSL_free(out);
  // d2i_X509 advances the pointer it is given, so it gets a copy and not the vector's own pointer.
  const unsigned char* p = parsed.der.data();
  std::unique_ptr<X509, X509Free> check(d2i_X509(nullptr, &p, len));
  if (!check) return fail("证书解析失败：" + openssl_error_text());
  auto cert = parse_certificate(parsed.der);
  if (!cert) return fail("证书解析失败：" + cert.error());
  parsed.cert = std::move(*cert);
  return parsed;
}

std::int64_t system_now() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

// Folds A to Z and nothing else, independent of the locale; other bytes must be identical.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Connects to the first address that takes the connection: none on success, else the last
// address's error (empty when there was no address to try).
std::optional<std::string> connect_any(Connection& conn,
                                       const tcp::resolver::results_type& endpoints) {
  // Starts as an empty text, not as nullopt, so that an empty address list is not taken for
  // success.
  std::optional<std::string> error = std::string();
  for (const auto& entry : endpoints) {
    auto c = conn.connect(entry.endpoint());
    if (c) return std::nullopt;
    error = c.error();
  }
  return error;
}

}  // namespace

std::optional<HttpsTarget> parse_https_target(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed || parsed->scheme() != "https" || !parsed->has_host()) return std::nullopt;
  std::string_view host = parsed->hostname();
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  // Brackets are stripped first, so a host made of nothing but brackets ends up empty and is
  // refused here.
  if (host.empty()) return std::nullopt;
  return HttpsTarget{std::string(host), parsed->port_number().value_or(443)};
}

Result<records::CertInfo> query_certificate(std::string_view url) {
  auto target = parse_https_target(url);
  if (!target) return fail("仅支持 https URL");
  Connection conn;
  auto endpoints = conn.resolve(*target);
  if (!endpoints) return fail("连接失败：" + endpoints.error());
  if (auto error = connect_any(conn, *endpoints)) {
    // An empty text means that the resolver gave no address, so a "host not found" message takes
    // its place.
    if (error->empty()) error = boost::system::error_code(asio::error::host_not_found).message();
    return fail("连接失败：" + *error);
  }
  auto peer = handshake(conn, *target, Verify::ChainAndName);
  if (!peer) {
    if (peer.error().stage == TlsFailure::Stage::Init)
      return fail("TLS 初始化失败：" + peer.error().text);
    return fail("TLS 握手失败（证书校验/主机名不匹配）：" + peer.error().text);
  }
  // A handshake can succeed and still yield a null certificate, which must not reach
  // encode_and_parse.
  if (!*peer) return fail("对端未提供证书");
  auto parsed = encode_and_parse(peer->get());
  if (!parsed) return fail(std::move(parsed).error());
  return to_cert_info(parsed->cert, parsed->der);
}

Result<CertProbe> probe_certificate(std::string_view url, const UnixClock& now) {
  auto target = parse_https_target(url);
  if (!target) return fail("仅支持 https URL");
  Connection conn;
  auto endpoints = conn.resolve(*target);
  if (!endpoints) return fail("DNS 解析失败：" + endpoints.error());
  if (auto error = connect_any(conn, *endpoints))
    return fail(error->empty() ? std::string("无可用地址") : "连接失败：" + *error);
  auto peer = handshake(conn, *target, Verify::Nothing);
  if (!peer) {
    if (peer.error().stage == TlsFailure::Stage::Init)
      return fail("TLS 初始化失败：" + peer.error().text);
    return fail("TLS 握手失败：" + peer.error().text);
  }
  if (!*peer) return fail("对端未提供证书");
  auto parsed = encode_and_parse(peer->get());
  if (!parsed) return fail(std::move(parsed).error());
  CertProbe probe;
  probe.info = to_cert_info(parsed->cert, parsed->der);
  // An empty std::function would throw when called, so the system clock is used in its place.
  probe.verdict = judge_certificate(parsed->cert, target->host, now ? now() : system_now());
  return probe;
}

CertVerdict judge_certificate(const Certificate& cert, std::string_view host, std::int64_t now) {
  // Dates are checked before names: an expired certificate for the wrong host gives Expired. At
  // now equal to not_after it still counts as valid.
  if (now > cert.not_after.unix_seconds) return CertVerdict::Expired;
  if (now < cert.not_before.unix_seconds) return CertVerdict::NotYetValid;
  return host_matches_certificate(host, cert) ? CertVerdict::NameMatches
                                              : CertVerdict::NameMismatch;
}

bool host_matches_certificate(std::string_view host, const Certificate& cert) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  // Stays empty when the host is not an address literal, which keeps IP entries from being
  // compared at all.
  std::vector<std::uint8_t> address_bytes;
  if (!ec) {
    if (address.is_v4()) {
      const auto b = address.to_v4().to_bytes();
      address_bytes.assign(b.begin(), b.end());
    } else {
      const auto b = address.to_v6().to_bytes();
      address_bytes.assign(b.begin(), b.end());
    }
  }
  if (auto sans = subject_alt_names(cert)) {
    for (const auto& san : *sans) {
      if (san.kind == AltName::Kind::Dns) {
        const std::string_view pattern(reinterpret_cast<const char*>(san.value.data()),
                                       san.value.size());
        if (dns_name_matches(host, pattern)) return true;
      } else if (san.kind == AltName::Kind::Ip && !address_bytes.empty() &&
                 san.value == address_bytes) {
        return true;
      }
    }
  }
  auto cn = subject_common_name(cert);
  return cn && dns_name_matches(host, *cn);
}

bool dns_name_matches(std::string_view host, std::string_view pattern) {
  if (ascii_iequal(host, pattern)) return true;
  if (pattern.size() > 1 && pattern.starts_with("*.")) {
    // The wildcard stands for exactly one leading label. For "*.example.com", "a.example.com"
    // leaves "example.com" and matches, while "a.b.example.com" leaves "b.example.com" and
    // "example.com" leaves "com", and neither matches.
    const std::string_view suffix = pattern.substr(2);
    const auto dot = host.find('.');
    // A host without a dot, or with nothing before the first one, has no label for the wildcard to
    // cover.
    if (dot == std::string_view::npos || dot == 0) return false;
    return ascii_iequal(host.substr(dot + 1), suffix);
  }
  return false;
}

}  // namespace kes::cert_info
