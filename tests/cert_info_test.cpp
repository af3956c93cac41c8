/*
 * Checks how DER certificates become reply records, how host names and the clock lead to a
 * verdict, and how fetches over TLS succeed or fail. The first tests use fixture files and literal
 * tables and need no server. The TlsServerTest cases run an `openssl s_server` child with
 * certificates made once for the suite; the last tests cover targets that refuse, hang up or never
 * answer. Throughout, query_certificate verifies the chain, while probe_certificate reports a
 * certificate with a verdict even if its chain is not trusted.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "cert_info/fetch.h"
#include "cert_info/record.h"
#include "json/json.h"
#include "support/cert_info_keys.h"
#include "support/wait.h"

namespace kes::cert_info {
namespace {

namespace fs = std::filesystem;
using Der = std::vector<std::uint8_t>;

const fs::path kFixtures = fs::path(KES_SOURCE_DIR) / "tests/fixtures/cert_info";

// A file that cannot be opened yields an empty string, so a missing fixture shows up later as a
// parse failure or a text mismatch.
std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Converting char to an unsigned byte wraps modulo 256, so a byte that reads as -126 where char is
// signed becomes 130, its original value 0x82.
Der read_der(const fs::path& p) {
  const std::string text = read_text(p);
  return Der(text.begin(), text.end());
}

// Uses EXPECT because ASSERT can only return from void functions. After a parse failure the caller
// goes on with an empty Certificate, so further mismatches may follow the first message.
Certificate parsed(const Der& der) {
  auto cert = parse_certificate(der);
  EXPECT_TRUE(cert) << (cert ? "" : cert.error());
  return cert ? *cert : Certificate{};
}

// The committed DER fixtures against their reviewed 27-key records (make_fixtures.sh builds the
// DER files; the JSON beside each is the expected record, keys in reply order).
class GoldenRecord : public ::testing::TestWithParam<const char*> {};

TEST_P(GoldenRecord, MatchesReviewedJson) {
  const Der der = read_der(kFixtures / (std::string(GetParam()) + ".der"));
  const auto info = to_cert_info(parsed(der), der);
  // Compares the whole text, so key order, indentation and the end of the file count as well as
  // the values.
  EXPECT_EQ(json::write(info, json::Layout::Pretty),
            read_text(kFixtures / (std::string(GetParam()) + ".json")));
}

// Each name selects a .der file and the .json file beside it; adding a case needs both files and a
// name here.
INSTANTIATE_TEST_SUITE_P(Fixtures, GoldenRecord,
                         ::testing::Values("openssl_leaf", "openssl_ed25519", "names", "extensions",
                                           "duplicates"));

// The parsed object gives the number of keys, but the order is checked on the raw text, since that
// is what the front end receives.
TEST(CertRecord, ReplyHasTheTwentySevenKeysInOrder) {
  const Der der = read_der(kFixtures / "extensions.der");
  const std::string text = json::write(to_cert_info(parsed(der), der));
  const std::vector<std::string>& keys = kes::testing::kCertInfoKeys;
  auto value = json::parse(text);
  ASSERT_TRUE(value);
  // Equal counts, together with finding each expected key below, leave no room for an extra one.
  EXPECT_EQ(value->as_object().size(), keys.size());
  std::size_t at = 0;
  for (const auto& key : keys) {
    // The search starts at the previous key, so a key that stands too early in the text is not
    // found. The quotes and the colon keep a key from matching inside a longer one.
    const auto found = text.find("\"" + key + "\":", at);
    ASSERT_NE(found, std::string::npos) << key << " missing or out of order";
    at = found;
  }
}

// An input cut to nothing, one byte, half or one byte short is refused. An extra byte at the end
// is accepted, because the outer DER length already says where the certificate stops.
TEST(CertRecord, MalformedDerIsRefused) {
  const Der der = read_der(kFixtures / "extensions.der");
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, der.size() / 2, der.size() - 1}) {
    EXPECT_FALSE(parse_certificate(Der(der.begin(), der.begin() + cut))) << cut;
  }
  Der trailing = der;
  trailing.push_back(0);
  EXPECT_TRUE(parse_certificate(trailing)) << "bytes after the certificate are ignored";
}

TEST(CertRecord, IpAddressTexts) {
  struct Case {
    std::string hex;
    std::string text;
  };
  // Four bytes are written dotted and sixteen as IPv6; another length, such as eight, becomes
  // colon-separated hex pairs, and no bytes give an empty text. In IPv6, leading zeros in a group
  // are dropped, so 00ab becomes "ab", and the longest run of zero groups turns into "::". An
  // IPv4-mapped address keeps its last four bytes dotted.
  const std::vector<Case> cases{
      {"c0000201", "192.0.2.1"},
      {"00000000000000000000000000000001", "::1"},
      {"00000000000000000000000000000000", "::"},
      {"00000000000000000000ffffc0000207", "::ffff:192.0.2.7"},
      {"20010db8000000000001000000000001", "2001:db8::1:0:0:1"},  // first of equal runs
      {"20010db8000000010000000000000001", "2001:db8:0:1::1"},    // longest run
      {"20010db8000100010001000100010001", "2001:db8:1:1:1:1:1:1"},
      {"20010db8000000010001000100010001", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"fe800000000000000000000000abcdef", "fe80::ab:cdef"},
      {"0102030405060708", "01:02:03:04:05:06:07:08"},
      {"", ""},
  };
  for (const auto& c : cases) {
    Der bytes;
    // Takes two hex digits at a time: "c0" gives 192. Writing the bound as i + 1 avoids
    // subtracting from the size, which would wrap around for the empty case.
    for (std::size_t i = 0; i + 1 < c.hex.size(); i += 2)
      bytes.push_back(static_cast<std::uint8_t>(std::stoi(c.hex.substr(i, 2), nullptr, 16)));
    EXPECT_EQ(ip_address_text(bytes), c.text) << c.hex;
  }
}

TEST(CertNames, DnsNameMatches) {
  struct Case {
    const char* host;
    const char* pattern;
    bool matches;
  };
  // Matching ignores case. A leading "*" stands for exactly one non-empty label, so "*.shop.test"
  // covers "img.shop.test" but not "shop.test", "a.img.shop.test" or ".shop.test". A star inside a
  // label, as in "img*", is an ordinary character, and a bare "*" does not cover "a.b". A trailing
  // dot is not stripped before comparing.
  const Case cases[] = {
      {"shop.test", "shop.test", true},
      {"SHOP.Test", "shop.TEST", true},
      {"img.shop.test", "*.shop.test", true},
      {"IMG.Shop.Test", "*.shop.test", true},
      {"shop.test", "*.shop.test", false},
      {"a.img.shop.test", "*.shop.test", false},
      {".shop.test", "*.shop.test", false},
      {"imgx.shop.test", "img*.shop.test", false},
      {"img*.shop.test", "img*.shop.test", true},
      {"a.b", "*", false},
      {"x.", "*.", true},
      {"shop.test", "shop.test.", false},
      {"", "", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dns_name_matches(c.host, c.pattern), c.matches) << c.host << " vs " << c.pattern;
}

TEST(CertNames, HostMatchesCertificate) {
  const Certificate ext = parsed(read_der(kFixtures / "extensions.der"));
  const Certificate names = parsed(read_der(kFixtures / "names.der"));
  const Certificate dups = parsed(read_der(kFixtures / "duplicates.der"));
  // Holds pointers to the three certificates above, which have to outlive the table.
  struct Case {
    const Certificate* cert;
    const char* host;
    bool matches;
  };
  // Both "::1" and its long spelling are covered, so addresses are compared by value and not by
  // their text.
  const Case cases[] = {
      {&ext, "a.test", true},
      {&ext, "img.shop.test", true},  // through *.shop.test, and the CN
      {&ext, "shop.test", false},
      {&ext, "192.0.2.1", true},
      {&ext, "::1", true},
      {&ext, "0:0:0:0:0:0:0:1", true},
      {&ext, "192.0.2.9", false},
      {&ext, "192.0.2.7", false},  // the SAN holds it IPv4-mapped: 16 bytes, not 4
      {&names, "商店", false},     // a BMPString commonName covers nothing
      {&dups, "dup.test", false},  // a repeated SAN extension cannot be read
  };
  for (const auto& c : cases)
    EXPECT_EQ(host_matches_certificate(c.host, *c.cert), c.matches) << c.host;
}

TEST(CertNames, CommonNameWithoutAltNamesCovers) {
  // openssl_ed25519 has no subjectAltName: its CN alone decides.
  const Certificate cert = parsed(read_der(kFixtures / "openssl_ed25519.der"));
  EXPECT_TRUE(host_matches_certificate("ed.shop.test", cert));
  EXPECT_FALSE(host_matches_certificate("x.shop.test", cert));
}

// The verdict is worked out from a supplied time, so the results do not change as the fixture
// ages.
TEST(CertVerdicts, ClockAndNames) {
  // extensions.der is valid from 2025-03-09 07:05:00 to 2026-03-09 07:05:00 UTC.
  const Certificate cert = parsed(read_der(kFixtures / "extensions.der"));
  // The two bounds lie 31,536,000 seconds apart, which is 365 days.
  const std::int64_t not_before = 1741503900;
  const std::int64_t not_after = 1773039900;
  // Checked first and fatally, because the cases below are offsets from these constants and would
  // mean little if the fixture had other dates.
  ASSERT_EQ(cert.not_before.unix_seconds, not_before);
  ASSERT_EQ(cert.not_after.unix_seconds, not_after);
  struct Case {
    std::int64_t now;
    const char* host;
    CertVerdict verdict;
  };
  // Both bounds are inclusive: the certificate still counts at not_after and fails one second
  // later. The clock is judged before the name, so an expired certificate with a wrong host gives
  // Expired, not NameMismatch.
  const Case cases[] = {
      {not_after, "a.test", CertVerdict::NameMatches},
      {not_after + 1, "a.test", CertVerdict::Expired},
      {not_after + 1, "nope.test", CertVerdict::Expired},
      {not_before, "a.test", CertVerdict::NameMatches},
      {not_before - 1, "a.test", CertVerdict::NotYetValid},
      {not_before + 10, "shop.test", CertVerdict::NameMismatch},
      {not_before + 10, "img.shop.test", CertVerdict::NameMatches},
  };
  for (const auto& c : cases)
    EXPECT_EQ(judge_certificate(cert, c.host, c.now), c.verdict) << c.now << " " << c.host;
}

TEST(CertTarget, ParseHttpsTarget) {
  struct Case {
    const char* url;
    // Empty where the URL has to be refused.
    std::optional<std::pair<std::string, std::uint16_t>> target;
  };
  // The port defaults to 443, the scheme is accepted in either case and the host is lowered. An
  // IPv6 host loses its brackets, so "[::1]:8443" gives "::1" and 8443. Other schemes, plain text
  // and a URL without a host give no target.
  const std::vector<Case> cases{
      {"https://shop.test/", std::pair<std::string, std::uint16_t>{"shop.test", 443}},
      {"HTTPS://Shop.Test/a", std::pair<std::string, std::uint16_t>{"shop.test", 443}},
      {"https://shop.test:443/", std::pair<std::string, std::uint16_t>{"shop.test", 443}},
      {"https://[::1]:8443/", std::pair<std::string, std::uint16_t>{"::1", 8443}},
      {"https://127.0.0.1:8443/x?y", std::pair<std::string, std::uint16_t>{"127.0.0.1", 8443}},
      {"http://shop.test/", std::nullopt},
      {"ftp://shop.test/", std::nullopt},
      {"not a url", std::nullopt},
      {"https://", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = parse_https_target(c.url);
    // Has to be fatal: if only the parser gave a target, the lines below would read an empty
    // optional.
    ASSERT_EQ(t.has_value(), c.target.has_value()) << c.url;
    if (t) {
      EXPECT_EQ(t->host, c.target->first) << c.url;
      EXPECT_EQ(t->port, c.target->second) << c.url;
    }
  }
  EXPECT_EQ(query_certificate("http://a.test/").error(), "仅支持 https URL");
  EXPECT_EQ(probe_certificate("ftp://a.test/").error(), "仅支持 https URL");
}

// --- Fetches against the openssl tool's TLS server ------------------------------------------

std::uint16_t free_port() {
  // Binding to port 0 makes the system choose an unused port. The acceptor closes on return, so
  // the number can go to a server or stand for a port with no listener.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Makes a real connection and drops it at once. Each one that succeeds counts toward the limit of
// 50 that start_server gives to s_server.
bool port_accepts(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  // With an error code passed in, a refused connect is reported through it and not thrown, which
  // polling needs.
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// ASSERT_EQ returns from this function only, so the caller carries on after a failed command.
void run(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A CA, a leaf for 127.0.0.1 and localhost signed by it, and a self-signed one, made fresh per
// test run in a folder of its own.
class TlsServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps test processes that run side by side apart; remove_all
    // clears what an earlier process with the same id left behind.
    dir_ = fs::temp_directory_path() / ("kes-cert-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string d = dir_.string();
    run("cd " + d +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30"
        " -subj /CN=KesTestCA -addext basicConstraints=critical,CA:TRUE >/dev/null 2>&1"
        " && openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj /CN=localhost"
        " >/dev/null 2>&1"
        " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > leaf.ext"
        " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial 77 -days 30"
        " -extfile leaf.ext -out leaf.pem >/dev/null 2>&1"
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key -out self.pem -days 30"
        " -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1");
    // OpenSSL takes its default trusted certificates from this file. It makes the leaf verify
    // while the self-signed one does not, and it must be set before the first verified fetch.
    setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  void TearDown() override {
    // The check matters because kill with -1 signals every process the user may signal, and with 0
    // the whole process group. Waiting afterwards reaps the child, so it does not remain as a
    // zombie.
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
    }
  }

  // Starts `openssl s_server` with the named certificate and waits until it accepts.
  std::uint16_t start_server(const std::string& cert, const std::string& key) {
    const std::uint16_t port = free_port();
    server_ = ::fork();
    // In the child. A successful exec never returns; if it fails, _exit ends the child with 127 at
    // once, without running exit handlers copied from the parent or continuing with the tests.
    if (server_ == 0) {
      const std::string accept = "127.0.0.1:" + std::to_string(port);
      const std::string c = (dir_ / cert).string();
      const std::string k = (dir_ / key).string();
      // Keeps the server's output out of the test log and detaches it from the terminal's input.
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      std::freopen("/dev/null", "r", stdin);
      ::execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", c.c_str(),
               "-key", k.c_str(), "-quiet", "-naccept", "50", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The child needs time to start listening, and a fetch made before that would be refused.
    // Polling goes on for up to ten seconds.
    kes::test::poll_until([&] { return port_accepts(port); }, std::chrono::seconds(10));
    return port;
  }

  // Asks the openssl tool for the SHA-256 fingerprint, so the expected value does not come from
  // the code under test.
  std::string fingerprint(const std::string& cert) {
    const fs::path out = dir_ / "fp.txt";
    run("openssl x509 -noout -fingerprint -sha256 -in " + (dir_ / cert).string() + " > " +
        out.string());
    std::string text = read_text(out);
    // Keeps what follows the "=" in the tool's output. If there is none, npos + 1 wraps to 0 and
    // the whole text stays, to appear in the mismatch. The line ending is then removed.
    text = text.substr(text.find('=') + 1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

  // Static because SetUpTestSuite is, and because all tests of the suite share the generated keys.
  static inline fs::path dir_;
  // Belongs to one test, since gtest builds a new fixture object each time; -1 means that no
  // server was started.
  pid_t server_ = -1;
};

TEST_F(TlsServerTest, VerifiedFetchReadsTheTrustedCertificate) {
  const auto port = start_server("leaf.pem", "leaf.key");
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto info =
        query_certificate("https://" + std::string(host) + ":" + std::to_string(port) + "/");
    ASSERT_TRUE(info) << host << ": " << info.error();
    EXPECT_EQ(info->sha256, fingerprint("leaf.pem"));
    EXPECT_EQ(info->serial, "4D");
    EXPECT_EQ(info->subject, "localhost");
    EXPECT_EQ(info->issuer, "KesTestCA");
    EXPECT_EQ(info->sanIp, std::vector<std::string>{"127.0.0.1"});
  }
  auto probe = probe_certificate("https://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(probe->verdict, CertVerdict::NameMatches);
  EXPECT_EQ(probe->info.sha256, fingerprint("leaf.pem"));
}

// The two functions differ here. The self-signed certificate is missing from the trust file, so
// the verified fetch stops in the handshake. The probe still reads it and answers NameMatches,
// because the verdict covers only dates and names, not trust.
TEST_F(TlsServerTest, UntrustedChainFailsVerifiedButNotProbe) {
  const auto port = start_server("self.pem", "self.key");
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  auto info = query_certificate(url);
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().starts_with("TLS 握手失败（证书校验/主机名不匹配）：")) << info.error();
  auto probe = probe_certificate(url);
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(probe->verdict, CertVerdict::NameMatches);
  EXPECT_EQ(probe->info.sha256, fingerprint("self.pem"));
}

TEST_F(TlsServerTest, ProbeJudgesWithTheGivenClock) {
  const auto port = start_server("leaf.pem", "leaf.key");
  // The second argument supplies the current time, so a leaf valid for 30 days can be judged as
  // expired without making an expired one.
  auto probe = probe_certificate("https://127.0.0.1:" + std::to_string(port) + "/", [] {
    return std::int64_t{4102444800};  // 2100-01-01: long after the leaf expired
  });
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(probe->verdict, CertVerdict::Expired);
}

TEST(CertFetch, RefusedAndUnresolvableTargets) {
  const std::uint16_t port = free_port();  // nothing listens there any more
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  auto info = query_certificate(url);
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().starts_with("连接失败：")) << info.error();
  auto probe = probe_certificate(url);
  ASSERT_FALSE(probe);
  EXPECT_TRUE(probe.error().starts_with("连接失败：")) << probe.error();

  // The .invalid top-level domain is reserved and does not resolve. The probe reports the failed
  // lookup under its own DNS prefix, while the verified fetch reports it as a failed connection.
  auto unresolved = probe_certificate("https://no-such-host.invalid/");
  ASSERT_FALSE(unresolved);
  EXPECT_TRUE(unresolved.error().starts_with("DNS 解析失败：")) << unresolved.error();
  auto unresolved_verified = query_certificate("https://no-such-host.invalid/");
  ASSERT_FALSE(unresolved_verified);
  EXPECT_TRUE(unresolved_verified.error().starts_with("连接失败：")) << unresolved_verified.error();
}

TEST(CertFetch, PeerThatClosesAtOnceInterruptsTheHandshake) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  // Accepting happens on a second thread because query_certificate blocks this one. The connection
  // is established before it is closed, which is why the error concerns the handshake and not the
  // connect.
  std::thread server([&] {
    boost::asio::ip::tcp::socket s(io);
    acceptor.accept(s);
    s.close();
  });
  auto info = query_certificate("https://127.0.0.1:" + std::to_string(port) + "/");
  // Joined before the assertions: a fatal one returns early, and destroying a thread that is still
  // joinable ends the program.
  server.join();
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().starts_with("TLS 握手失败（证书校验/主机名不匹配）：")) << info.error();
}

TEST(CertFetch, ConnectThatNeverCompletesTimesOut) {
  // A listener with a full accept queue drops further SYNs: the connect never completes.
  boost::asio::io_context io;
  // Opened, bound and set listening step by step, because the constructor that takes an endpoint
  // starts listening with a large queue, and this test needs the smallest one.
  boost::asio::ip::tcp::acceptor acceptor(io);
  const boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(at.protocol());
  acceptor.bind(at);
  acceptor.listen(0);
  const auto port = acceptor.local_endpoint().port();
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> fillers;
  for (int i = 0; i < 4; ++i) {
    auto s = std::make_unique<boost::asio::ip::tcp::socket>(io);
    // The connect starts at once; the handler never runs because `io` is never run.
    s->async_connect({at.address(), port}, [](const boost::system::error_code&) {});
    // Keeps the sockets open for the rest of the test; destroying one would close it and abandon
    // its connection attempt.
    fillers.push_back(std::move(s));
  }
  const auto start = std::chrono::steady_clock::now();
  auto info = query_certificate("https://127.0.0.1:" + std::to_string(port) + "/");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().starts_with("连接失败：")) << info.error();
  // The fetch needs a time limit of its own to pass, since the system may retry an unanswered
  // connect for much longer than ten seconds.
  EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace
}  // namespace kes::cert_info
