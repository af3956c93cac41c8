/*
 * Finds out why a page failed to load by repeating the connection in steps: resolve the name,
 * connect over TCP, then do a TLS handshake for https. The first step that fails decides the stage
 * and cause in the returned details; a certificate problem may be examined further by the probe
 * hook. Nothing is returned when the steps succeed or a proxy applies. Hooks can replace the
 * resolver and the connect step, and are copied from a mutex-guarded store. A connected descriptor
 * passes from the connect step to the handshake, which closes it.
 */
#include "page_load/netcheck.h"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "logger/logger.h"
#include "platform/shell.h"
#include "url/url.h"

namespace kes::page_load {
namespace asio = boost::asio;
using asio::ip::tcp;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// A function-local static is built on first use, so hooks can be installed during start-up
// whatever the order of other static objects.
std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}
// Touch this only while holding hooks_mutex.
NetcheckHooks& installed_hooks() {
  static NetcheckHooks h;
  return h;
}

// Changes A to Z only and ignores the locale, so bytes of UTF-8 text stay as they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable gives nullopt, a variable set to nothing gives an empty string.
  if (!v) return std::nullopt;
  return std::string(v);
}

// The first of the two names that is set to something.
std::optional<std::string> env_pair(const EnvLookup& env, const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    auto v = env(name);
    // A blank value is passed over: with a blank lower-case name and a filled upper-case one, the
    // second is used. The value is returned untrimmed.
    if (v && !trim(*v).empty()) return v;
  }
  return std::nullopt;
}

// Matches the host itself or a parent domain, ignoring case and leading dots in the entry.
bool no_proxy_matches(std::string_view list, std::string_view host) {
  std::string h = ascii_lower(host);
  std::size_t start = 0;
  // With "<=", an empty piece after a last comma is still visited; the loop ends when start is one
  // past the size.
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string entry = ascii_lower(trim(list.substr(start, comma - start)));
    start = comma + 1;
    if (entry == "*") return true;
    while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    // Without this, an empty entry would pass the suffix test below for a host that ends in a dot.
    if (entry.empty()) continue;
    if (h == entry) return true;
    // The character before the suffix must be a dot. For the entry "a.test" (6 characters),
    // "b.a.test" (8) has a dot at index 1 and matches, while "ba.test" (7) has "b" at index 0 and
    // does not.
    if (h.size() > entry.size() && h.ends_with(entry) && h[h.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

// ---- The system resolver ----------------------------------------------------------------------

Result<std::vector<Endpoint>, NetError> system_resolve(std::string_view host, std::uint16_t port) {
  // Asks for both address families but one socket type, or an address could come back once per
  // type. AI_ADDRCONFIG leaves out a family this machine has no address for.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  std::string h(host);
  std::string service = std::to_string(port);
  // Cleared so that resolver_error does not read a value left by an earlier call.
  errno = 0;
  int rc = ::getaddrinfo(h.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return fail_with(resolver_error(rc, errno));
  std::vector<Endpoint> out;
  for (addrinfo* a = list; a; a = a->ai_next) {
    char text[NI_MAXHOST] = {};
    // NI_NUMERICHOST gives the address as digits with no reverse lookup; an address that cannot be
    // written so is skipped.
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) !=
        0)
      continue;
    // Duplicates are dropped and the resolver's order is kept, which is the order of the
    // connection attempts.
    Endpoint e{text, port};
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(std::move(e));
  }
  ::freeaddrinfo(list);
  return out;
}

NetError timed_out_error() {
  return NetError{"TimedOut", std::nullopt, "连接超时"};
}

// ---- TCP connect bounded by the time left -----------------------------------------------------

Result<int, NetError> tcp_connect(const Endpoint& to, milliseconds time_left) {
  boost::system::error_code ec;
  // Accepts a numeric address only. A name coming from a resolve hook ends as InvalidInput, with
  // no second lookup.
  auto address = asio::ip::make_address(to.address, ec);
  if (ec) return fail_with(errno_error(EINVAL));
  asio::io_context io;
  tcp::socket socket(io);
  bool done = false;
  boost::system::error_code result;
  socket.async_connect(tcp::endpoint(address, to.port), [&](const boost::system::error_code& e) {
    done = true;
    result = e;
  });
  // Returns as soon as the connect finishes, as no other work is queued, or when the time is up.
  io.run_for(time_left);
  if (!done) {
    // Asio's blocking connect knows no time limit; the pending one is abandoned here.
    boost::system::error_code ignored;
    // Closing makes the pending connect complete as aborted. The second run lets its handler
    // finish while the variables it refers to still exist.
    socket.close(ignored);
    io.restart();
    io.run();
    return fail_with(timed_out_error());
  }
  if (result) {
    // A system error keeps its errno, so its kind can be named; other categories have only a
    // message.
    if (result.category() == boost::system::system_category())
      return fail_with(errno_error(result.value()));
    return fail_with(NetError{"Uncategorized", std::nullopt, result.message()});
  }
  boost::system::error_code released;
  // The descriptor now belongs to the caller; without the release the socket's destructor would
  // close it.
  int fd = socket.release(released);
  if (released) return fail_with(errno_error(released.value()));
  return fd;
}

// ---- TLS handshake with a deadline on every read and write ------------------------------------

// The lowest layer of the TLS stream: a connected socket whose reads and writes each give up
// after `step` (Asio's synchronous calls would ignore SO_RCVTIMEO).
class DeadlineSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  // Holds references, so the context and the socket must outlive this object.
  DeadlineSocket(asio::io_context& io, tcp::socket& socket, milliseconds step)
      : io_(io), socket_(socket), step_(step) {}

  executor_type get_executor() { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    return bounded([&](auto handler) { socket_.async_read_some(buffers, handler); }, ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    return bounded([&](auto handler) { socket_.async_write_some(buffers, handler); }, ec);
  }

  // Stays true once a step has run out, which lets tls_handshake tell a timeout from the error
  // text the TLS layer reports.
  bool timed_out() const { return timed_out_; }

 private:
  // Runs one asynchronous operation to its end or for at most `step`. The limit is per operation,
  // not for the handshake: with a step of 5 seconds, two reads of 4 seconds each both pass.
  template <class Start>
  std::size_t bounded(Start start, boost::system::error_code& ec) {
    bool done = false;
    std::size_t moved = 0;
    start([&](const boost::system::error_code& e, std::size_t n) {
      done = true;
      ec = e;
      moved = n;
    });
    // The context stops when it runs out of work. Without a restart the next run would return at
    // once and the operation would look timed out.
    io_.restart();
    io_.run_for(step_);
    if (done) return moved;
    boost::system::error_code ignored;
    // The cancelled handler must run before this returns: it writes to local variables, and a
    // later run of the same context would otherwise call it after they are gone.
    socket_.cancel(ignored);
    io_.restart();
    io_.run();
    timed_out_ = true;
    ec = asio::error::timed_out;
    return 0;
  }

  asio::io_context& io_;
  tcp::socket& socket_;
  milliseconds step_;
  bool timed_out_ = false;
};

// Takes entries off this thread's error queue, oldest first, until it is empty.
std::string openssl_queue_text() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

// Brackets must be off already: "::1" is a literal, "[::1]" is not.
bool is_ip_literal(std::string_view host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(std::string(host), ec);
  return !ec;
}

// Answers the handshake's failure text, or none when the handshake succeeded.
std::optional<std::string> tls_handshake(int fd, std::string_view host, milliseconds step) {
  asio::io_context io;
  tcp::socket socket(io);
  // The socket has to be told its address family on adoption, and the descriptor alone does not
  // carry it, so the local address is asked.
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
  boost::system::error_code ec;
  socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return ec.message();
  }

  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ERR_clear_error();
  ctx.set_default_verify_paths(ec);
  if (ec) return "TLS client: " + ec.message();
  // An OpenSSL client does not reject a bad certificate by default; without this the check would
  // succeed where the engine had refused.
  ctx.set_verify_mode(asio::ssl::verify_peer);

  // Declared before the stream, which keeps a reference to it.
  DeadlineSocket lowest(io, socket, step);
  asio::ssl::stream<DeadlineSocket&> stream(lowest, ctx);
  SSL* ssl = stream.native_handle();
  std::string h(host);
  // An address is compared with the certificate's IP entries and is not sent as a server name,
  // since that extension carries DNS names only. For a name, the server name lets the host pick
  // its certificate, and the host check rejects a valid certificate issued for another name.
  if (is_ip_literal(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), h.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, h.c_str());
    SSL_set1_host(ssl, h.c_str());
  }

  // Empties the queue so that text read from it after a failure belongs to this handshake.
  ERR_clear_error();
  stream.handshake(asio::ssl::stream_base::client, ec);
  if (!ec) return std::nullopt;
  // The words "timed out" matter: diagnose_tls_failure looks for them to choose the timeout stage.
  if (lowest.timed_out()) return std::string("TLS handshake timed out");

  std::string text = ec.message();
  // The generic text says nothing about the cause, so the queued OpenSSL errors replace it when
  // there are any.
  if (text.empty() || text == "asio.ssl error") {
    std::string queued = openssl_queue_text();
    if (!queued.empty()) text = queued;
  }
  // Adds the verification reason, such as "certificate has expired", whose words
  // diagnose_tls_failure uses to recognise a certificate problem.
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    text += ": ";
    text += X509_verify_cert_error_string(verify);
  }
  return text;
}

void log_probe_failure(std::string_view why) {
  logger::debug("宽松取证探测失败：" + std::string(why));
}

}  // namespace

// ---- Error categories ---------------------------------------------------------------------------

std::string_view errno_kind(int err) {
  switch (err) {
    case ENOENT:
      return "NotFound";
    case EPERM:
    case EACCES:
      return "PermissionDenied";
    case ECONNREFUSED:
      return "ConnectionRefused";
    case ECONNRESET:
      return "ConnectionReset";
    case EHOSTUNREACH:
      return "HostUnreachable";
    case ENETUNREACH:
      return "NetworkUnreachable";
    case ECONNABORTED:
      return "ConnectionAborted";
    case ENOTCONN:
      return "NotConnected";
    case EADDRINUSE:
      return "AddrInUse";
    case EADDRNOTAVAIL:
      return "AddrNotAvailable";
    case ENETDOWN:
      return "NetworkDown";
    case EPIPE:
      return "BrokenPipe";
    case EEXIST:
      return "AlreadyExists";
    case EAGAIN:
      return "WouldBlock";
    case ENOTDIR:
      return "NotADirectory";
    case EISDIR:
      return "IsADirectory";
    case ENOTEMPTY:
      return "DirectoryNotEmpty";
    case EROFS:
      return "ReadOnlyFilesystem";
    case ELOOP:
      return "FilesystemLoop";
    case ESTALE:
      return "StaleNetworkFileHandle";
    case EINVAL:
      return "InvalidInput";
    case ETIMEDOUT:
      return "TimedOut";
    case ENOSPC:
      return "StorageFull";
    case ESPIPE:
      return "NotSeekable";
    case EDQUOT:
      return "QuotaExceeded";
    case EFBIG:
      return "FileTooLarge";
    case EBUSY:
      return "ResourceBusy";
    case ETXTBSY:
      return "ExecutableFileBusy";
    case EDEADLK:
      return "Deadlock";
    case EXDEV:
      return "CrossesDevices";
    case EMLINK:
      return "TooManyLinks";
    case ENAMETOOLONG:
      return "InvalidFilename";
    case E2BIG:
      return "ArgumentListTooLong";
    case EINTR:
      return "Interrupted";
    case ENOSYS:
      return "Unsupported";
    case ENOMEM:
      return "OutOfMemory";
    case EINPROGRESS:
      return "InProgress";
    default:
      return "Uncategorized";
  }
}

NetError errno_error(int err) {
  return NetError{std::string(errno_kind(err)), err, std::strerror(err)};
}

NetError resolver_error(int gai, int sys_errno) {
  // EAI_SYSTEM means the real reason is in errno, so that is reported. Other resolver codes are
  // not errno values and leave the OS code empty.
  if (gai == EAI_SYSTEM && sys_errno != 0) return errno_error(sys_errno);
  std::string kind = (gai == EAI_NONAME || gai == EAI_NODATA) ? "NotFound" : "Uncategorized";
  return NetError{std::move(kind), std::nullopt, ::gai_strerror(gai)};
}

// Picks the stage and the cause from the kind alone. ECONNREFUSED, 111 on Linux, gives the TCP
// stage, the refused cause and the code "OS Error 111".
LoadFailureDetails classify_connect_error(const NetError& e) {
  LoadFailureDetails d;
  const std::string& c = e.kind;
  if (c == "ConnectionRefused" || c == "ConnectionReset" || c == "HostUnreachable" ||
      c == "NetworkUnreachable" || c == "ConnectionAborted")
    d.stage = "TCP 连接";
  else if (c == "NotFound")
    d.stage = "DNS 解析";
  else if (c == "TimedOut")
    d.stage = "连接超时";
  else
    d.stage = "网络 I/O";

  static const std::pair<std::string_view, std::string_view> causes[] = {
      {"NotFound", "找不到服务器（DNS 解析失败）"},
      {"ConnectionRefused", "目标计算机积极拒绝连接"},
      {"ConnectionReset", "连接被重置"},
      {"HostUnreachable", "主机不可达"},
      {"NetworkUnreachable", "网络不可达"},
      {"ConnectionAborted", "连接被中止"},
      {"TimedOut", "连接超时，服务器无响应"},
  };
  // The system's message stands as the cause unless the table has a text for this kind.
  d.cause = e.message;
  for (const auto& [kind, cause] : causes)
    if (kind == c) d.cause = std::string(cause);
  d.code = e.os_code ? "OS Error " + std::to_string(*e.os_code) : "";
  d.error_kind = c;
  d.message = e.message;
  return d;
}

void set_netcheck_hooks(NetcheckHooks hooks) {
  std::lock_guard lock(hooks_mutex());
  installed_hooks() = std::move(hooks);
}

// Returns a copy, so a check keeps one consistent set of hooks and runs slow ones without holding
// the mutex.
NetcheckHooks netcheck_hooks() {
  std::lock_guard lock(hooks_mutex());
  return installed_hooks();
}

// The scheme's own variable comes before all_proxy, and the exception list is read only when a
// proxy was found. An empty lookup function means the process environment.
bool env_proxy_applies(std::string_view scheme, std::string_view host, const EnvLookup& env_in) {
  EnvLookup env = env_in ? env_in : EnvLookup(process_env);
  std::optional<std::string> proxy;
  if (scheme == "http") proxy = env_pair(env, "http_proxy", "HTTP_PROXY");
  if (scheme == "https") proxy = env_pair(env, "https_proxy", "HTTPS_PROXY");
  if (!proxy) proxy = env_pair(env, "all_proxy", "ALL_PROXY");
  if (!proxy) return false;
  if (auto no_proxy = env_pair(env, "no_proxy", "NO_PROXY"); no_proxy)
    return !no_proxy_matches(*no_proxy, host);
  return true;
}

LoadFailureDetails diagnose_tls_failure(std::string_view t, std::string_view url,
                                        const NetcheckHooks& hooks) {
  const std::string l = ascii_lower(t);
  auto has = [&](std::string_view s) { return l.find(s) != std::string::npos; };
  bool cert_hint = false;
  // Matched as parts of the lower-cased text, so any one of these words is enough to suspect the
  // certificate.
  for (std::string_view s : {"certificate", "trusted", "expired", "chain", "hostname", "signature",
                             "not yet valid", "unable to verify", "security error"})
    cert_hint = cert_hint || has(s);
  bool timeout_hint = has("timed out") || has("timeout");

  LoadFailureDetails d;
  // Tested first: a text with both a timeout and a certificate word is staged as a timeout.
  if (timeout_hint) {
    d.stage = "连接超时";
    d.cause = "TLS 握手超时，服务器无响应";
  } else if (cert_hint) {
    d.stage = "TLS 握手";
    d.cause = "证书验证失败：" + std::string(t);
  } else {
    d.stage = "TLS 握手";
    d.cause = "TLS 握手失败：" + std::string(t);
  }
  d.error_kind = "Tls";
  d.message = std::string(t);
  if (!cert_hint || !hooks.probe) return d;

  auto probed = hooks.probe(url);
  // A failed probe keeps the cause taken from the handshake text and only adds why the probe
  // failed.
  if (!probed) {
    log_probe_failure(probed.error());
    d.forensic_error = probed.error();
    return d;
  }
  const CertFinding& f = *probed;
  // Dates and names are quoted only when the certificate record was read; without it the shorter
  // wording is used.
  const bool have_record = f.cert_json.has_value();
  switch (f.verdict) {
    case CertVerdict::Expired:
      d.cause = have_record ? "证书已过期（到期时间 " + f.not_after + " UTC）" : "证书已过期";
      break;
    case CertVerdict::NotYetValid:
      d.cause = have_record ? "证书尚未生效（生效时间 " + f.not_before + " UTC）" : "证书尚未生效";
      break;
    case CertVerdict::HostMismatch:
      if (have_record && !f.san_dns.empty()) {
        std::string names;
        for (const auto& n : f.san_dns) {
          if (!names.empty()) names += "、";
          names += n;
        }
        d.cause = "证书域名与访问地址不匹配（证书仅适用于：" + names + "）";
      } else {
        d.cause = "证书域名与访问地址不匹配";
      }
      break;
    case CertVerdict::Untrusted:
      d.cause = "证书不受信任（证书链不完整或签发机构未知）";
      break;
  }
  d.cert_json = f.cert_json;
  return d;
}

LoadFailureDetails diagnose_tls_failure(std::string_view tls_text, std::string_view url) {
  return diagnose_tls_failure(tls_text, url, netcheck_hooks());
}

// Blocks while it resolves and connects. An empty answer does not prove the page loads: it is also
// given for other schemes, an unreadable address, a missing host and a proxied connection.
std::optional<LoadFailureDetails> classify_network_error(std::string_view address,
                                                         const NetcheckHooks& hooks) {
  auto parsed = url::parse(address);
  if (!parsed) return std::nullopt;
  const std::string scheme(parsed->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  // An IPv6 host may come in brackets. They are stripped below because the resolver and the
  // literal test need the bare address.
  std::string host(parsed->hostname());
  if (host.empty()) return std::nullopt;
  while (!host.empty() && host.front() == '[') host.erase(0, 1);
  while (!host.empty() && host.back() == ']') host.pop_back();
  if (host.empty()) return std::nullopt;
  const std::uint16_t port = parsed->port_number().value_or(scheme == "https" ? 443 : 80);

  // Through a proxy the check would test the wrong road: the engine talks to the proxy.
  if (env_proxy_applies(scheme, host, hooks.env)) return std::nullopt;
  if (hooks.proxy && hooks.proxy(parsed->href())) return std::nullopt;

  auto resolved = hooks.resolve ? hooks.resolve(host, port) : system_resolve(host, port);
  if (!resolved) {
    const NetError& e = resolved.error();
    LoadFailureDetails d;
    d.stage = "DNS 解析";
    d.cause = "找不到服务器（DNS 解析失败）";
    d.code = e.os_code ? "OS Error " + std::to_string(*e.os_code) : "";
    d.error_kind = e.kind;
    d.message = e.message;
    return d;
  }
  // A lookup can succeed with no usable address; it is reported as a DNS failure with its own
  // kind, as there is no error to copy.
  if (resolved->empty()) {
    LoadFailureDetails d;
    d.stage = "DNS 解析";
    d.cause = "找不到服务器（DNS 解析失败）";
    d.error_kind = "EmptyDns";
    d.message = "域名未解析出任何地址";
    return d;
  }

  // One deadline covers all addresses: with 5 seconds allowed and 3 spent on the first, the second
  // gets at most 2.
  const auto deadline = Clock::now() + hooks.connect_deadline;
  std::optional<NetError> last_error;
  std::optional<int> fd;
  for (const Endpoint& e : *resolved) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    // The time left is cut to whole milliseconds, so less than one counts as none.
    if (left <= milliseconds::zero()) break;
    auto connected = hooks.connect ? hooks.connect(e, left) : tcp_connect(e, left);
    if (connected) {
      fd = *connected;
      break;
    }
    // Overwritten by each failure, so the last address tried decides the report.
    last_error = std::move(connected).error();
  }
  // With no error recorded, the time ran out before any attempt, which is reported as a timeout.
  if (!fd) return classify_connect_error(last_error.value_or(timed_out_error()));

  // Plain http has nothing left to test after the connect, so the descriptor is closed here; for
  // https it goes to tls_handshake.
  if (scheme == "http") {
    ::close(*fd);
    return std::nullopt;
  }

  auto failure = tls_handshake(*fd, host, hooks.handshake_step);
  if (!failure) return std::nullopt;
  return diagnose_tls_failure(*failure, address, hooks);
}

std::optional<LoadFailureDetails> classify_network_error(std::string_view url) {
  return classify_network_error(url, netcheck_hooks());
}

}  // namespace kes::page_load
