/*
 * Checks how a failed page load is explained: socket, resolver and TLS errors become a stage, a
 * cause and a code, and the result reaches a tab as an error page. Most tests drive
 * classify_network_error through NetcheckHooks, whose lambdas replace the environment, resolver,
 * connect and certificate probe. Its empty result means there is nothing to explain: no checkable
 * address, a proxy in use, or a server that answers. Later tests use real loopback servers with
 * generated certificates, run kes-netcheck as a child process, and finish with the JSON text and
 * the tab's state.
 */
#include <gtest/gtest.h>
#include <netdb.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "page_load/load_failure.h"
#include "page_load/netcheck.h"
#include "support/file_helpers.h"
#include "support/tls_fixtures.h"
#include "tabs_fixture.h"

namespace kes {
namespace {

namespace fs = std::filesystem;
using page_load::LoadFailureDetails;
using page_load::NetcheckHooks;
using page_load::NetError;
using std::chrono::milliseconds;
using testing::LoopbackServer;

// ---- Error categories ---------------------------------------------------------------------------

TEST(ErrnoKinds, LinuxNumbersMapToTheirCategories) {
  struct Case {
    int number;
    const char* kind;
  };
  // The literals are Linux errno values, such as 111 for ECONNREFUSED and 2 for ENOENT, so the
  // table holds on Linux only. EPROTO, a real error without a category of its own, and 9999, no
  // error at all, both end up as Uncategorized.
  const Case cases[] = {
      {101, "NetworkUnreachable"},
      {103, "ConnectionAborted"},
      {104, "ConnectionReset"},
      {110, "TimedOut"},
      {111, "ConnectionRefused"},
      {113, "HostUnreachable"},
      {2, "NotFound"},
      {EACCES, "PermissionDenied"},
      {EPERM, "PermissionDenied"},
      {EADDRINUSE, "AddrInUse"},
      {EPIPE, "BrokenPipe"},
      {EAGAIN, "WouldBlock"},
      {ENOTCONN, "NotConnected"},
      {EINPROGRESS, "InProgress"},
      {ENETDOWN, "NetworkDown"},
      {EPROTO, "Uncategorized"},
      {9999, "Uncategorized"},
  };
  for (const auto& c : cases) EXPECT_EQ(page_load::errno_kind(c.number), c.kind) << c.number;
}

TEST(ErrnoKinds, OsErrorCarriesNumberAndStrerrorText) {
  NetError e = page_load::errno_error(ECONNREFUSED);
  EXPECT_EQ(e.os_code, 111);
  // Compared with strerror at run time, so the test does not depend on the C library's wording.
  EXPECT_EQ(e.message, std::strerror(ECONNREFUSED));
}

TEST(ErrnoKinds, ResolverFailuresHaveNoNumberExceptSystemErrors) {
  // getaddrinfo codes are numbered apart from errno, so showing one as an OS error number would
  // mislead; os_code stays empty.
  NetError noname = page_load::resolver_error(EAI_NONAME, 0);
  EXPECT_EQ(noname.kind, "NotFound");
  EXPECT_EQ(noname.os_code, std::nullopt);
  EXPECT_EQ(noname.message, gai_strerror(EAI_NONAME));
  EXPECT_EQ(page_load::resolver_error(EAI_NODATA, 0).kind, "NotFound");
  // EAI_AGAIN is a temporary failure and says nothing about whether the name exists, so it must
  // not become NotFound.
  EXPECT_EQ(page_load::resolver_error(EAI_AGAIN, 0).kind, "Uncategorized");
  // With EAI_SYSTEM the real cause is in errno, which is the second argument; category and number
  // are both taken from it.
  NetError sys = page_load::resolver_error(EAI_SYSTEM, ENOMEM);
  EXPECT_EQ(sys.kind, "OutOfMemory");
  EXPECT_EQ(sys.os_code, ENOMEM);
}

TEST(ConnectErrors, StageAndCauseByCategory) {
  struct Case {
    const char* kind;
    const char* stage;
    const char* cause;
  };
  // The last two rows have no wording of their own: the stage is the general one and the cause is
  // the error's own text.
  const Case cases[] = {
      {"ConnectionRefused", "TCP 连接", "目标计算机积极拒绝连接"},
      {"ConnectionReset", "TCP 连接", "连接被重置"},
      {"HostUnreachable", "TCP 连接", "主机不可达"},
      {"NetworkUnreachable", "TCP 连接", "网络不可达"},
      {"ConnectionAborted", "TCP 连接", "连接被中止"},
      {"NotFound", "DNS 解析", "找不到服务器（DNS 解析失败）"},
      {"TimedOut", "连接超时", "连接超时，服务器无响应"},
      {"PermissionDenied", "网络 I/O", "the error's own text"},
      {"Uncategorized", "网络 I/O", "the error's own text"},
  };
  for (const auto& c : cases) {
    // The number 7 belongs to none of these categories. It shows that the stage follows from the
    // category alone and the number is only passed on into the code.
    LoadFailureDetails d = page_load::classify_connect_error({c.kind, 7, "the error's own text"});
    EXPECT_EQ(d.stage, c.stage) << c.kind;
    EXPECT_EQ(d.cause, c.cause) << c.kind;
    EXPECT_EQ(d.kind, "网络连接层故障");
    EXPECT_EQ(d.code, "OS Error 7");
    EXPECT_EQ(d.error_kind, c.kind);
    EXPECT_EQ(d.message, "the error's own text");
    EXPECT_EQ(d.cert_json, std::nullopt);
    EXPECT_EQ(d.forensic_error, std::nullopt);
  }
  // Without a number the code is an empty string, not a prefix with nothing behind it.
  EXPECT_EQ(page_load::classify_connect_error({"TimedOut", std::nullopt, "连接超时"}).code, "");
}

// ---- Proxies ------------------------------------------------------------------------------------

TEST(Proxy, EnvironmentDecidesPerScheme) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* scheme;
    const char* host;
    bool applies;
  };
  const Case cases[] = {
      {{}, "https", "a.test", false},
      {{{"https_proxy", "http://p:1"}}, "https", "a.test", true},
      {{{"HTTPS_PROXY", "http://p:1"}}, "https", "a.test", true},
      {{{"https_proxy", "http://p:1"}}, "http", "a.test", false},
      {{{"http_proxy", "http://p:1"}}, "http", "a.test", true},
      {{{"HTTP_PROXY", "http://p:1"}}, "https", "a.test", false},
      {{{"all_proxy", "socks5://p:1"}}, "https", "a.test", true},
      {{{"ALL_PROXY", "socks5://p:1"}}, "http", "a.test", true},
      {{{"https_proxy", ""}}, "https", "a.test", false},
      {{{"https_proxy", "http://p:1"}, {"no_proxy", "*"}}, "https", "a.test", false},
      {{{"https_proxy", "http://p:1"}, {"no_proxy", "b.test, a.test"}}, "https", "a.test", false},
      {{{"https_proxy", "http://p:1"}, {"NO_PROXY", "a.test"}}, "https", "www.A.test", false},
      {{{"https_proxy", "http://p:1"}, {"no_proxy", ".a.test"}}, "https", "x.a.test", false},
      {{{"https_proxy", "http://p:1"}, {"no_proxy", ".a.test"}}, "https", "a.test", false},
      {{{"https_proxy", "http://p:1"}, {"no_proxy", "a.test"}}, "https", "ba.test", true},
      {{{"https_proxy", "http://p:1"}, {"no_proxy", "127.0.0.1"}}, "https", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    // An absent name gives nullopt and not an empty string, so that a variable set to nothing
    // stays a case of its own.
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(page_load::env_proxy_applies(c.scheme, c.host, env), c.applies)
        << c.scheme << "://" << c.host << " with " << c.env.size() << " variables";
  }
}

// ---- TLS diagnosis ------------------------------------------------------------------------------

NetcheckHooks probing(Result<page_load::CertFinding> answer,
                      std::vector<std::string>* probed = nullptr) {
  NetcheckHooks h;
  // The answer is captured by value because the hook outlives this function. The list is only
  // pointed to, so the caller must keep it alive as long as the hooks; null means that calls are
  // not recorded.
  h.probe = [answer, probed](std::string_view url) {
    if (probed) probed->push_back(std::string(url));
    return answer;
  };
  return h;
}

// The two dates differ on purpose, 2030 for the start and 2020 for the end, so an expected cause
// shows which of them was used.
page_load::CertFinding finding(page_load::CertVerdict verdict, bool with_record = true) {
  page_load::CertFinding f;
  f.verdict = verdict;
  // Without a record only this field is missing; dates and names stay filled in, so a test can see
  // that the short cause depends on the record.
  if (with_record) f.cert_json = R"({"subject":"a","sanDns":["a.test","b.test"]})";
  f.not_before = "2030-01-01 00:00:00";
  f.not_after = "2020-01-01 00:00:00";
  f.san_dns = {"a.test", "b.test"};
  return f;
}

TEST(TlsDiagnosis, WithoutCertificateHintTheProbeIsNotRun) {
  std::vector<std::string> probed;
  // The text holds no word that points to a certificate, so even a probe with a ready verdict must
  // not be asked, and the cause stays the handshake's own message.
  auto d =
      page_load::diagnose_tls_failure("stream truncated", "https://a.test/",
                                      probing(finding(page_load::CertVerdict::Expired), &probed));
  EXPECT_TRUE(probed.empty());
  EXPECT_EQ(d.stage, "TLS 握手");
  EXPECT_EQ(d.cause, "TLS 握手失败：stream truncated");
  EXPECT_EQ(d.code, "");
  EXPECT_EQ(d.error_kind, "Tls");
  EXPECT_EQ(d.message, "stream truncated");
  EXPECT_EQ(d.cert_json, std::nullopt);
}

TEST(TlsDiagnosis, VerdictReplacesTheCause) {
  struct Case {
    page_load::CertVerdict verdict;
    bool record;
    const char* cause;
  };
  // Each date or name verdict comes with and without a record. Only with a record does the cause
  // add its brackets, though the finding has the same dates and names both times.
  const Case cases[] = {
      {page_load::CertVerdict::Expired, true, "证书已过期（到期时间 2020-01-01 00:00:00 UTC）"},
      {page_load::CertVerdict::Expired, false, "证书已过期"},
      {page_load::CertVerdict::NotYetValid, true,
       "证书尚未生效（生效时间 2030-01-01 00:00:00 UTC）"},
      {page_load::CertVerdict::NotYetValid, false, "证书尚未生效"},
      {page_load::CertVerdict::HostMismatch, true,
       "证书域名与访问地址不匹配（证书仅适用于：a.test、b.test）"},
      {page_load::CertVerdict::HostMismatch, false, "证书域名与访问地址不匹配"},
      {page_load::CertVerdict::Untrusted, true, "证书不受信任（证书链不完整或签发机构未知）"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> probed;
    auto d = page_load::diagnose_tls_failure("Certificate verify failed", "https://a.test:8443/x",
                                             probing(finding(c.verdict, c.record), &probed));
    EXPECT_EQ(d.cause, c.cause);
    EXPECT_EQ(d.stage, "TLS 握手");
    // The probe is asked once and gets the address unchanged, including its port and path.
    EXPECT_EQ(probed, std::vector<std::string>{"https://a.test:8443/x"});
    EXPECT_EQ(d.cert_json.has_value(), c.record);
    EXPECT_EQ(d.forensic_error, std::nullopt);
    EXPECT_EQ(d.message, "Certificate verify failed");
  }
}

TEST(TlsDiagnosis, MismatchWithRecordButNoDnsNames) {
  auto f = finding(page_load::CertVerdict::HostMismatch);
  // With a record but no DNS names there is nothing to list, so the cause must leave out the
  // brackets instead of showing empty ones.
  f.san_dns.clear();
  auto d = page_load::diagnose_tls_failure("hostname mismatch", "https://a.test/", probing(f));
  EXPECT_EQ(d.cause, "证书域名与访问地址不匹配");
}

TEST(TlsDiagnosis, FailedProbeKeepsCauseAndNamesWhy) {
  // When the probe fails, the handshake message remains the cause and the probe's own error goes
  // to forensic_error, so neither hides the other.
  auto d = page_load::diagnose_tls_failure("certificate verify failed", "https://a.test/",
                                           probing(fail("连接失败：refused")));
  EXPECT_EQ(d.cause, "证书验证失败：certificate verify failed");
  EXPECT_EQ(d.forensic_error, "连接失败：refused");
  EXPECT_EQ(d.cert_json, std::nullopt);
}

TEST(TlsDiagnosis, TimeoutHintWinsTheStageButTheVerdictStillTakesTheCause) {
  // The text names a time-out and nothing about certificates, so hooks left at their defaults are
  // enough.
  auto plain = page_load::diagnose_tls_failure("TLS handshake timed out", "https://a.test/", {});
  EXPECT_EQ(plain.stage, "连接超时");
  EXPECT_EQ(plain.cause, "TLS 握手超时，服务器无响应");
  EXPECT_EQ(page_load::diagnose_tls_failure("read timeout", "https://a.test/", {}).stage,
            "连接超时");

  // This text carries both hints: "timed out" decides the stage, while "certificate" starts the
  // probe, whose verdict then replaces the time-out cause.
  auto both = page_load::diagnose_tls_failure("certificate fetch timed out", "https://a.test/",
                                              probing(finding(page_load::CertVerdict::Untrusted)));
  EXPECT_EQ(both.stage, "连接超时");
  EXPECT_EQ(both.cause, "证书不受信任（证书链不完整或签发机构未知）");
}

TEST(TlsDiagnosis, EveryCertificateHintTriggersTheProbe) {
  // Matching ignores case, as "bad CERTIFICATE" and "Hostname mismatch" show. A text with several
  // hints must still lead to a single probe.
  for (const char* t : {"bad CERTIFICATE", "not trusted", "has expired", "incomplete chain",
                        "Hostname mismatch", "bad signature", "not yet valid",
                        "unable to verify the first certificate", "security error"}) {
    std::vector<std::string> probed;
    (void)page_load::diagnose_tls_failure(
        t, "https://a.test/", probing(finding(page_load::CertVerdict::Untrusted), &probed));
    EXPECT_EQ(probed.size(), 1u) << t;
  }
}

// ---- The check: addresses it does not apply to, the resolver, the connect deadline -----------

TEST(Check, AddressesWithoutACheck) {
  // The resolver only raises a flag: an address that cannot be checked has to be turned away
  // before any name is looked up.
  NetcheckHooks h;
  bool resolved = false;
  h.resolve = [&](std::string_view,
                  std::uint16_t) -> Result<std::vector<page_load::Endpoint>, NetError> {
    resolved = true;
    return std::vector<page_load::Endpoint>{};
  };
  for (const char* a : {"ftp://a.test/", "file:///etc/hosts", "not a url", "about:blank",
                        "kes://app/index.html", "http://[]/", ""})
    EXPECT_EQ(page_load::classify_network_error(a, h), std::nullopt) << a;
  EXPECT_FALSE(resolved);
}

TEST(Check, ResolverFailureAndEmptyAnswer) {
  NetcheckHooks h;
  // The host name picks the answer: an empty list, a system error, or an unknown name for every
  // other host.
  h.resolve = [](std::string_view host,
                 std::uint16_t) -> Result<std::vector<page_load::Endpoint>, NetError> {
    if (host == "empty.test") return std::vector<page_load::Endpoint>{};
    if (host == "sys.test") return fail_with(page_load::resolver_error(EAI_SYSTEM, ECONNREFUSED));
    return fail_with(page_load::resolver_error(EAI_NONAME, 0));
  };
  auto missing = page_load::classify_network_error("https://missing.test/", h);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->stage, "DNS 解析");
  EXPECT_EQ(missing->cause, "找不到服务器（DNS 解析失败）");
  EXPECT_EQ(missing->code, "");
  EXPECT_EQ(missing->error_kind, "NotFound");
  EXPECT_EQ(missing->message, gai_strerror(EAI_NONAME));

  auto sys = page_load::classify_network_error("https://sys.test/", h);
  ASSERT_TRUE(sys);
  // The number is that of a refused connection, which would mean the TCP stage if connect had
  // reported it. Coming from the resolver, it stays a DNS failure.
  EXPECT_EQ(sys->stage, "DNS 解析");
  EXPECT_EQ(sys->code, "OS Error 111");

  // A lookup that succeeds with no addresses has no system error to report, so it gets its own
  // category and text and an empty code.
  auto empty = page_load::classify_network_error("http://empty.test/", h);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->stage, "DNS 解析");
  EXPECT_EQ(empty->error_kind, "EmptyDns");
  EXPECT_EQ(empty->message, "域名未解析出任何地址");
  EXPECT_EQ(empty->code, "");
}

TEST(Check, HostPortAndBracketsReachTheResolver) {
  std::vector<std::pair<std::string, std::uint16_t>> asked;
  NetcheckHooks h;
  // Answering with an empty list ends the check right after the lookup, so no connection is tried.
  h.resolve = [&](std::string_view host,
                  std::uint16_t port) -> Result<std::vector<page_load::Endpoint>, NetError> {
    asked.emplace_back(std::string(host), port);
    return std::vector<page_load::Endpoint>{};
  };
  (void)page_load::classify_network_error("https://[::1]:8443/", h);
  (void)page_load::classify_network_error("http://a.test/", h);
  (void)page_load::classify_network_error("https://a.test/", h);
  (void)page_load::classify_network_error("http://a.test:8080/", h);
  // The brackets of an IPv6 address are dropped, since they belong to the URL and not to the host.
  // Without a port, http gives 80 and https 443.
  std::vector<std::pair<std::string, std::uint16_t>> expected = {
      {"::1", 8443}, {"a.test", 80}, {"a.test", 443}, {"a.test", 8080}};
  EXPECT_EQ(asked, expected);
}

TEST(Check, LastConnectErrorCountsAndTheDeadlineCoversAllAddresses) {
  std::vector<std::string> tried;
  NetcheckHooks h;
  h.resolve = [](std::string_view,
                 std::uint16_t) -> Result<std::vector<page_load::Endpoint>, NetError> {
    // These addresses are never contacted; they only tell the attempts apart in the connect hook.
    return std::vector<page_load::Endpoint>{{"10.0.0.1", 80}, {"10.0.0.2", 80}, {"10.0.0.3", 80}};
  };
  h.connect = [&](const page_load::Endpoint& e, milliseconds) -> Result<int, NetError> {
    tried.push_back(e.address);
    // The first two addresses fail as unreachable and the third as refused. The result must be the
    // third one's error, which shows that the last failure counts.
    return fail_with(page_load::errno_error(e.address == "10.0.0.3" ? ECONNREFUSED : ENETUNREACH));
  };
  auto d = page_load::classify_network_error("http://multi.test/", h);
  ASSERT_TRUE(d);
  EXPECT_EQ(tried.size(), 3u);
  EXPECT_EQ(d->error_kind, "ConnectionRefused");
  EXPECT_EQ(d->code, "OS Error 111");

  // The first attempt uses up the deadline: no other address is tried.
  tried.clear();
  // 50 ms are granted for all addresses together. The hook sleeps 80 ms, so nothing is left for
  // the second address.
  h.connect_deadline = milliseconds(50);
  std::vector<milliseconds> budgets;
  h.connect = [&](const page_load::Endpoint& e, milliseconds left) -> Result<int, NetError> {
    tried.push_back(e.address);
    budgets.push_back(left);
    std::this_thread::sleep_for(milliseconds(80));
    return fail_with(NetError{"TimedOut", std::nullopt, "连接超时"});
  };
  d = page_load::classify_network_error("http://multi.test/", h);
  ASSERT_TRUE(d);
  EXPECT_EQ(tried.size(), 1u);
  ASSERT_EQ(budgets.size(), 1u);
  // The hook is told the time that remains, which may already be a little below 50 ms when the
  // first attempt starts.
  EXPECT_LE(budgets[0], milliseconds(50));
  EXPECT_EQ(d->stage, "连接超时");
  EXPECT_EQ(d->cause, "连接超时，服务器无响应");

  // No attempt at all: a time-out without a number.
  h.connect_deadline = milliseconds(0);
  // The connect hook is still set but gets no call, so the time-out text must come from the check
  // itself.
  d = page_load::classify_network_error("http://multi.test/", h);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->error_kind, "TimedOut");
  EXPECT_EQ(d->message, "连接超时");
  EXPECT_EQ(d->code, "");
}

TEST(Check, ProxySkipsTheCheck) {
  bool resolved = false;
  NetcheckHooks h;
  h.resolve = [&](std::string_view,
                  std::uint16_t) -> Result<std::vector<page_load::Endpoint>, NetError> {
    resolved = true;
    return std::vector<page_load::Endpoint>{};
  };
  // Only the environment names a proxy here. The check has to stop before the lookup, because
  // behind a proxy a direct connection says nothing about the failed load.
  h.env = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "https_proxy") return "http://127.0.0.1:9";
    return std::nullopt;
  };
  EXPECT_EQ(page_load::classify_network_error("https://a.test/", h), std::nullopt);
  EXPECT_FALSE(resolved);

  // With an empty environment the separate proxy hook decides. It receives the whole address, so
  // it can answer differently for each page.
  h.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  h.proxy = [](std::string_view url) { return url == "https://a.test/"; };
  EXPECT_EQ(page_load::classify_network_error("https://a.test/", h), std::nullopt);
  EXPECT_FALSE(resolved);
  // The counter-check: for an address without a proxy the resolver does run, and its empty answer
  // yields details. So the flag above stayed false because of the proxy.
  EXPECT_TRUE(page_load::classify_network_error("https://b.test/", h));
  EXPECT_TRUE(resolved);
}

// Pins the defaults that the loopback tests measure in real time; another value here would also
// move their bounds.
TEST(Check, DefaultLimitsAreThreeSeconds) {
  NetcheckHooks h;
  EXPECT_EQ(h.connect_deadline, std::chrono::seconds(3));
  EXPECT_EQ(h.handshake_step, std::chrono::seconds(3));
}

// ---- Against loopback servers -------------------------------------------------------------------

// Only the process environment's proxies are switched off: the real resolver and sockets run.
NetcheckHooks loopback_hooks() {
  NetcheckHooks h;
  h.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  return h;
}

// Uses a numeric address, so these tests need no name lookup from a DNS server.
std::string local(const char* scheme, std::uint16_t port) {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/";
}

TEST(Loopback, RefusedConnection) {
  auto d =
      page_load::classify_network_error(local("http", testing::closed_port()), loopback_hooks());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->stage, "TCP 连接");
  EXPECT_EQ(d->cause, "目标计算机积极拒绝连接");
  EXPECT_EQ(d->code, "OS Error 111");
  EXPECT_EQ(d->error_kind, "ConnectionRefused");
}

TEST(Loopback, ReachableHttpServerIsNeverHandshaken) {
  // The server hangs up right after accepting. For http an established connection is enough, so
  // the close is not seen as a failure; the same server fails the https check in
  // EarlyCloseIsAHandshakeFailure.
  LoopbackServer server(LoopbackServer::Mode::CloseAtOnce);
  EXPECT_EQ(page_load::classify_network_error(local("http", server.port()), loopback_hooks()),
            std::nullopt);
}

TEST(Loopback, FullAcceptQueueTimesOutWithinTheDeadline) {
  // With its accept queue full, the server leaves a new connection attempt without an answer,
  // which is a time-out and not a refusal.
  testing::FullQueueServer server;
  auto h = loopback_hooks();
  h.connect_deadline = milliseconds(400);
  auto start = std::chrono::steady_clock::now();
  auto d = page_load::classify_network_error(local("http", server.port()), h);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(d);
  EXPECT_EQ(d->stage, "连接超时");
  EXPECT_EQ(d->error_kind, "TimedOut");
  EXPECT_EQ(d->code, "");
  // The lower bound is 20 ms below the deadline to allow for rounding; the upper one is wide so
  // that a busy machine does not fail the test.
  EXPECT_GE(took, milliseconds(380));
  EXPECT_LT(took, milliseconds(2500));
}

TEST(Loopback, DefaultConnectDeadlineIsKept) {
  testing::FullQueueServer server;
  auto start = std::chrono::steady_clock::now();
  // The address is https, but the time runs out while connecting, so the category is TimedOut and
  // not Tls.
  auto d = page_load::classify_network_error(local("https", server.port()), loopback_hooks());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(d);
  EXPECT_EQ(d->error_kind, "TimedOut");
  EXPECT_GE(took, milliseconds(2900));
  // The bound is twice the 3-second default, so a check that waited out the limit twice would
  // fail.
  EXPECT_LT(took, milliseconds(6000));
}

TEST(Loopback, SilentTlsServerStallsOneHandshakeStep) {
  // The TCP connection succeeds and then no byte comes, so the limit that applies is
  // handshake_step and not the connect deadline.
  LoopbackServer server(LoopbackServer::Mode::Silent);
  auto start = std::chrono::steady_clock::now();
  auto d = page_load::classify_network_error(local("https", server.port()), loopback_hooks());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(d);
  EXPECT_EQ(d->stage, "连接超时");
  EXPECT_EQ(d->cause, "TLS 握手超时，服务器无响应");
  EXPECT_EQ(d->message, "TLS handshake timed out");
  // The category stays Tls although the stage is a time-out: it tells this case from a connection
  // that was never established.
  EXPECT_EQ(d->error_kind, "Tls");
  EXPECT_GE(took, milliseconds(2900));
  EXPECT_LT(took, milliseconds(6000));
}

TEST(Loopback, EarlyCloseIsAHandshakeFailure) {
  LoopbackServer server(LoopbackServer::Mode::CloseAtOnce);
  auto d = page_load::classify_network_error(local("https", server.port()), loopback_hooks());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->stage, "TLS 握手");
  // Only the fixed start is compared, because the rest is the message of the failed handshake.
  EXPECT_EQ(d->cause.rfind("TLS 握手失败：", 0), 0u) << d->cause;
  EXPECT_EQ(d->cert_json, std::nullopt);
}

// Certificates of the test: a CA the check is told to trust through SSL_CERT_FILE.
class TlsLoopback : public ::testing::Test {
 protected:
  // Makes a fresh CA for each test and names it in SSL_CERT_FILE before any check runs.
  void SetUp() override {
    dir_ = kes::test::fresh_test_dir("kes-netcheck");
    ca_ = testing::make_cert({.common_name = "kes test CA", .ca = true});
    testing::write_pem(dir_ / "ca.pem", ca_.cert);
    const char* old = std::getenv("SSL_CERT_FILE");
    // Copied at once, because the setenv call below may invalidate the pointer from getenv.
    // nullopt keeps "not set" apart from "set to nothing".
    old_cert_file_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
  }
  // The environment belongs to the whole process: left as it is, later tests would look for a CA
  // file that is deleted here.
  void TearDown() override {
    if (old_cert_file_)
      ::setenv("SSL_CERT_FILE", old_cert_file_->c_str(), 1);
    else
      ::unsetenv("SSL_CERT_FILE");
    fs::remove_all(dir_);
  }

  // Runs one https check against a server that presents the given certificate. An empty result
  // means the handshake passed.
  std::optional<LoadFailureDetails> check(const testing::KeyPair& identity,
                                          std::vector<std::string>* probed = nullptr) {
    // The server gets a pointer to the identity and lives until the end of this call, which is
    // shorter than the caller's certificate.
    LoopbackServer server(LoopbackServer::Mode::Tls, &identity);
    auto h = loopback_hooks();
    // The probe fails every time, so the result keeps the handshake's own cause while the list
    // shows whether the probe was asked.
    h.probe = [probed](std::string_view url) -> Result<page_load::CertFinding> {
      if (probed) probed->push_back(std::string(url));
      return fail("probe stand-in");
    };
    return page_load::classify_network_error(local("https", server.port()), h);
  }

  fs::path dir_;
  testing::KeyPair ca_;
  std::optional<std::string> old_cert_file_;
};

TEST_F(TlsLoopback, CertificateOfTheTrustedCaForTheIpPasses) {
  auto leaf = testing::make_cert({.san = "IP:127.0.0.1"}, &ca_);
  EXPECT_EQ(check(leaf), std::nullopt);
}

TEST_F(TlsLoopback, CertificateFailuresTriggerTheProbe) {
  struct Case {
    const char* name;
    testing::CertSpec spec;
    bool self_signed;
    const char* verify_text;
  };
  // Each row breaks one rule and keeps the others. Validity is given in seconds from now: -7200 to
  // -3600 is a span that ended an hour ago, 3600 to 7200 one that starts in an hour.
  const Case cases[] = {
      {"self-signed", {.san = "IP:127.0.0.1"}, true, "self-signed certificate"},
      {"expired",
       {.san = "IP:127.0.0.1", .valid_from_s = -7200, .valid_to_s = -3600},
       false,
       "certificate has expired"},
      {"not yet valid",
       {.san = "IP:127.0.0.1", .valid_from_s = 3600, .valid_to_s = 7200},
       false,
       "certificate is not yet valid"},
      {"names other hosts", {.san = "DNS:a.test,DNS:b.test"}, false, "IP address mismatch"},
  };
  for (const auto& c : cases) {
    // Without the CA argument the certificate signs itself, so the trusted CA does not vouch for
    // it.
    auto leaf = c.self_signed ? testing::make_cert(c.spec) : testing::make_cert(c.spec, &ca_);
    std::vector<std::string> probed;
    auto d = check(leaf, &probed);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(d->stage, "TLS 握手") << c.name;
    EXPECT_EQ(d->cause, "证书验证失败：" + d->message) << c.name;
    // Looks for the telling words only, since the message has other text around them.
    EXPECT_NE(d->message.find(c.verify_text), std::string::npos) << c.name << ": " << d->message;
    EXPECT_EQ(d->forensic_error, "probe stand-in") << c.name;
    EXPECT_EQ(probed.size(), 1u) << c.name;
  }
}

TEST_F(TlsLoopback, TheCertificateProbeNamesTheVerdict) {
  struct Case {
    const char* name;
    testing::CertSpec spec;
    bool self_signed;
    std::string cause;  // the whole cause, or its start when `prefix`
    bool prefix;
  };
  // The same four defects as in the test above, now with the real probe. The causes with a date
  // are given only up to the date, because it depends on when the test runs.
  const Case cases[] = {
      {"self-signed",
       {.san = "IP:127.0.0.1"},
       true,
       "证书不受信任（证书链不完整或签发机构未知）",
       false},
      {"expired",
       {.san = "IP:127.0.0.1", .valid_from_s = -7200, .valid_to_s = -3600},
       false,
       "证书已过期（到期时间 ",
       true},
      {"not yet valid",
       {.san = "IP:127.0.0.1", .valid_from_s = 3600, .valid_to_s = 7200},
       false,
       "证书尚未生效（生效时间 ",
       true},
      {"names other hosts",
       {.san = "DNS:a.test,DNS:b.test"},
       false,
       "证书域名与访问地址不匹配（证书仅适用于：a.test、b.test）",
       false},
  };
  for (const auto& c : cases) {
    auto leaf = c.self_signed ? testing::make_cert(c.spec) : testing::make_cert(c.spec, &ca_);
    LoopbackServer server(LoopbackServer::Mode::Tls, &leaf);
    auto h = loopback_hooks();
    // Replaces the failing hook of the other tests, so the cause comes from the certificate that
    // the server really presents.
    h.probe = page_load::certificate_probe();
    auto d = page_load::classify_network_error(local("https", server.port()), h);
    ASSERT_TRUE(d) << c.name;
    if (c.prefix)
      EXPECT_EQ(d->cause.rfind(c.cause, 0), 0u) << c.name << ": " << d->cause;
    else
      EXPECT_EQ(d->cause, c.cause) << c.name;
    EXPECT_EQ(d->forensic_error, std::nullopt) << c.name;
    ASSERT_TRUE(d->cert_json) << c.name;
    auto cert = json::parse(*d->cert_json);
    ASSERT_TRUE(cert) << c.name;
    if (c.prefix) {
      // Rebuilds the whole cause for the two date rows from the record in the same result. A start
      // in the future (3600) means not yet valid and reads notBefore; the expired row (-7200)
      // reads notAfter.
      const std::string bound =
          (*cert)[c.spec.valid_from_s > 0 ? "notBefore" : "notAfter"].as_string();
      EXPECT_EQ(d->cause, c.cause + bound + " UTC）") << c.name;
    }
  }
}

// ---- kes-netcheck ----------------------------------------------------------------------------

struct ToolRun {
  // Stays -1 when the command could not be started or did not exit normally, so it cannot be
  // mistaken for an exit code from 0 to 255.
  int status = -1;
  std::string out;
};
// The text goes to a shell, so variable settings or "env -u" may stand before the program. Nothing
// is quoted here; callers pass plain words.
ToolRun run_tool(const std::string& env_and_args) {
  ToolRun r;
  // Error output is thrown away, so out holds only what the program prints as its result.
  std::string cmd = env_and_args + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  // The pipe is read to its end before pclose, since a child that still had output to write could
  // otherwise block or be cut off.
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  int status = ::pclose(p);
  // pclose returns a wait status and not the exit code itself, so it has to be unpacked; a child
  // ended by a signal gives -1.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}
const std::string kTool = std::string(KES_BINARY_DIR) + "/kes-netcheck";

TEST(NetcheckTool, PrintsTheDetailsOfARefusedConnection) {
  auto port = testing::closed_port();
  // Removes the proxy variables that apply to http, since with one set the tool would skip the
  // check and print null.
  ToolRun r = run_tool("env -u http_proxy -u HTTP_PROXY -u all_proxy -u ALL_PROXY " + kTool + " " +
                       local("http", port));
  // Finding a failure is the tool's normal result, so the exit code is 0; code 2 is for wrong
  // usage.
  EXPECT_EQ(r.status, 0);
  auto v = json::parse(r.out);
  ASSERT_TRUE(v) << r.out;
  EXPECT_EQ((*v)["stage"], json::Value("TCP 连接"));
  EXPECT_EQ((*v)["kind"], json::Value("网络连接层故障"));
  EXPECT_EQ((*v)["cause"], json::Value("目标计算机积极拒绝连接"));
  EXPECT_EQ((*v)["code"], json::Value("OS Error 111"));
  EXPECT_EQ((*v)["error_kind"], json::Value("ConnectionRefused"));
  EXPECT_EQ((*v)["cert"], json::Value(nullptr));
  EXPECT_EQ((*v)["forensic_error"], json::Value(nullptr));
}

TEST_F(TlsLoopback, ToolExplainsASelfSignedCertificate) {
  auto leaf = testing::make_cert({.san = "IP:127.0.0.1"});
  LoopbackServer server(LoopbackServer::Mode::Tls, &leaf);
  // The child inherits SSL_CERT_FILE from SetUp, but this certificate was not signed by that CA.
  // The proxy variables removed here are those for https.
  ToolRun r = run_tool("env -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY " + kTool +
                       " " + local("https", server.port()));
  EXPECT_EQ(r.status, 0);
  auto v = json::parse(r.out);
  ASSERT_TRUE(v) << r.out;
  EXPECT_EQ((*v)["cause"], json::Value("证书不受信任（证书链不完整或签发机构未知）"));
  // Comparing the written JSON checks that the record lists the address as an array with this
  // single entry.
  EXPECT_EQ(json::write((*v)["cert"]["sanIp"]), R"(["127.0.0.1"])");
}

TEST(NetcheckTool, ProxyGivesNullAndUsageErrorsExitTwo) {
  // The port is closed, so without the proxy the tool would print a refused connection. null shows
  // that the check was skipped.
  ToolRun proxied = run_tool("https_proxy=http://127.0.0.1:9 " + kTool + " " +
                             local("https", testing::closed_port()));
  EXPECT_EQ(proxied.status, 0);
  EXPECT_EQ(proxied.out, "null\n");
  // The tool takes exactly one address; none and two are both usage errors.
  EXPECT_EQ(run_tool(kTool).status, 2);
  EXPECT_EQ(run_tool(kTool + " a b").status, 2);
}

// ---- The load-failure reports ---------------------------------------------------------------

TEST(LoadFailureJson, KeysInOrderWithNullsForAbsentParts) {
  // kind is left out on purpose: the expected text below shows its default from the struct.
  LoadFailureDetails d{.stage = "TCP 连接",
                       .cause = "c",
                       .code = "OS Error 111",
                       .error_kind = "ConnectionRefused",
                       .message = "m \"q\""};
  // The whole text is compared, so the order of the keys, the escaped quotes and the nulls for
  // absent parts are all fixed.
  EXPECT_EQ(page_load::load_failure_json(d),
            R"({"stage":"TCP 连接","kind":"网络连接层故障","cause":"c","code":"OS Error 111",)"
            R"("error_kind":"ConnectionRefused","message":"m \"q\"","cert":null,)"
            R"("forensic_error":null})");
  // The record is already JSON and must appear as a nested object, not as a quoted string.
  d.cert_json = R"({"subject":"s","issuer":"i"})";
  d.forensic_error = "why";
  EXPECT_EQ(
      page_load::load_failure_json(d).substr(page_load::load_failure_json(d).find("\"cert\"")),
      R"("cert":{"subject":"s","issuer":"i"},"forensic_error":"why"})");
  // A record text that is not an object never corrupts the detail.
  d.cert_json = "{broken";
  // The broken record would spoil the whole text if it were pasted in unchecked, so the result has
  // to parse all the same.
  EXPECT_TRUE(json::parse(page_load::load_failure_json(d)));
}

// Adds nothing to the tabs fixture; it only gives these tests a suite name of their own.
class LoadFailureReport : public testing::TabsFixture {};

TEST_F(LoadFailureReport, TimeoutReportTurnsTheTabIntoAnErrorPage) {
  auto w = window();
  auto t = tab(w, "https://a.test/page");
  ASSERT_TRUE(shell.has_webview(t.id));
  shell.clear_calls();
  // Taken in whole seconds before the report, to bound the time stored with the error.
  auto before = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // The report comes from a worker thread. The tab changes through queued work, so drain has to
  // run before anything is checked.
  on_worker([&] {
    page_load::report_load_failure(state, t.id, "无法连接到服务器，加载超时或无响应", std::nullopt);
    return 0;
  });
  drain();
  EXPECT_FALSE(shell.has_webview(t.id));

  auto tabs = app::window_tabs(state, w);
  ASSERT_EQ(tabs.size(), 1u);
  EXPECT_EQ(tabs[0].page_kind, "error");
  EXPECT_FALSE(tabs[0].loading);
  EXPECT_EQ(tabs[0].inner_url, "");
  // The tab keeps the address that failed, while its web view and inner address are gone.
  EXPECT_EQ(tabs[0].url, "https://a.test/page");
  ASSERT_TRUE(tabs[0].load_error);
  EXPECT_EQ(tabs[0].load_error->reason, "无法连接到服务器，加载超时或无响应");
  EXPECT_EQ(tabs[0].load_error->detail, std::nullopt);
  EXPECT_GE(static_cast<std::int64_t>(tabs[0].load_error->ctime), before);
  EXPECT_LE(static_cast<std::int64_t>(tabs[0].load_error->ctime), before + 5);

  std::vector<std::string> failed;
  // Target and payload are joined with one space and split again at the first one, which works as
  // long as the window's label has no space.
  for (const auto& e : shell.events())
    if (e.name == "tab://load-failed") failed.push_back(e.target + " " + e.payload_json);
  ASSERT_EQ(failed.size(), 1u);
  auto payload = json::parse(failed[0].substr(failed[0].find(' ') + 1));
  ASSERT_TRUE(payload);
  // The event goes to the window that holds the tab; the tab itself is named by the id in the
  // payload.
  EXPECT_EQ(failed[0].substr(0, failed[0].find(' ')), w);
  EXPECT_EQ((*payload)["id"], json::Value(t.id));
  EXPECT_EQ((*payload)["page_kind"], json::Value("error"));
  EXPECT_EQ((*payload)["url"], (*payload)["load_error"]["url"]);
  // A missing detail leaves its key out altogether, unlike the load-failure JSON, which writes
  // null for absent parts.
  EXPECT_EQ((*payload)["load_error"].find("detail"), nullptr);
}

TEST_F(LoadFailureReport, DetailsReportCarriesCauseAndJson) {
  auto w = window();
  auto t = tab(w, "https://a.test/");
  LoadFailureDetails d{.stage = "DNS 解析",
                       .cause = "找不到服务器（DNS 解析失败）",
                       .error_kind = "NotFound",
                       .message = "Name or service not known"};
  page_load::load_failure_details(state, t.id, d);
  drain();
  auto tabs = app::window_tabs(state, w);
  ASSERT_TRUE(tabs[0].load_error);
  // The cause alone becomes the reason, and the complete JSON is kept as the detail.
  EXPECT_EQ(tabs[0].load_error->reason, d.cause);
  EXPECT_EQ(tabs[0].load_error->detail, page_load::load_failure_json(d));
}

TEST_F(LoadFailureReport, UnknownTabChangesNothingAndSendsNothing) {
  auto w = window();
  auto t = tab(w, "https://a.test/");
  shell.clear_calls();
  // Counted after the tab was set up, so only events caused by the report could change the number.
  auto before = shell.events().size();
  page_load::report_load_failure(state, "tab-999", "x", std::nullopt);
  drain();
  EXPECT_EQ(shell.events().size(), before);
  // The tab that does exist must keep its web view and get no error from a report about another
  // id.
  EXPECT_TRUE(shell.has_webview(t.id));
  EXPECT_EQ(app::window_tabs(state, w)[0].load_error, std::nullopt);
}

}  // namespace
}  // namespace kes
