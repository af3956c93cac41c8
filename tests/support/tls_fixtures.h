// Loopback servers and certificates made by the test itself, for the connection check and its
// benchmark: keys and X.509 certificates signed by a throw-away CA (or self-signed), and small TCP
// servers on 127.0.0.1 that answer TLS, stay silent, close at once or answer plain HTTP.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kes::testing {

struct KeyPair {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  KeyPair() = default;
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;
  KeyPair(KeyPair&& o) noexcept : key(o.key), cert(o.cert) { o.key = nullptr, o.cert = nullptr; }
  KeyPair& operator=(KeyPair&& o) noexcept {
    std::swap(key, o.key);
    std::swap(cert, o.cert);
    return *this;
  }
  ~KeyPair() {
    if (cert) X509_free(cert);
    if (key) EVP_PKEY_free(key);
  }
};

struct CertSpec {
  std::string common_name = "kes test";
  std::string san;            // "IP:127.0.0.1,DNS:a.test"; empty: none
  long valid_from_s = -3600;  // relative to now
  long valid_to_s = 86400;
  bool ca = false;
};

inline void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Signed by `issuer`, or self-signed when it is null.
inline KeyPair make_cert(const CertSpec& spec, const KeyPair* issuer = nullptr) {
  static std::atomic<long> serial{1000};
  KeyPair out;
  out.key = EVP_EC_gen("P-256");
  out.cert = X509_new();
  X509_set_version(out.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(out.cert), spec.valid_from_s);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), spec.valid_to_s);
  X509_set_pubkey(out.cert, out.key);
  X509_NAME* name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1,
                             -1, 0);
  X509* issuer_cert = issuer ? issuer->cert : out.cert;
  X509_set_issuer_name(out.cert, X509_get_subject_name(issuer_cert));
  if (spec.ca) {
    add_extension(out.cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(out.cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(out.cert, issuer_cert, NID_basic_constraints, "CA:FALSE");
  }
  if (!spec.san.empty()) add_extension(out.cert, issuer_cert, NID_subject_alt_name, spec.san);
  X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256());
  return out;
}

inline void write_pem(const std::filesystem::path& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return;
  PEM_write_X509(f, cert);
  std::fclose(f);
}
inline void write_key_pem(const std::filesystem::path& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return;
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

// A port on 127.0.0.1 that nothing listens on (bound once, then released).
inline std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline int listen_loopback(int backlog, std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, backlog);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// One server thread on 127.0.0.1; stops (and closes every connection) when destroyed.
class LoopbackServer {
 public:
  enum class Mode { Tls, Silent, CloseAtOnce, Http };

  // For Tls, `identity` is the server's certificate and key, `chain` an optional intermediate.
  explicit LoopbackServer(Mode mode, const KeyPair* identity = nullptr) : mode_(mode) {
    // A client that closes first must not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    if (mode == Mode::Tls) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(ctx_, identity->cert);
      SSL_CTX_use_PrivateKey(ctx_, identity->key);
    }
    fd_ = listen_loopback(64, port_);
    thread_ = std::thread([this] { loop(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    for (int c : open_) ::close(c);
    ::close(fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++accepted_;
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      switch (mode_) {
        case Mode::Silent:
          open_.push_back(c);
          break;
        case Mode::CloseAtOnce:
          ::close(c);
          break;
        case Mode::Http: {
          char buf[1024];
          (void)::recv(c, buf, sizeof buf, 0);
          static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
          (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
          ::close(c);
          break;
        }
        case Mode::Tls: {
          SSL* ssl = SSL_new(ctx_);
          SSL_set_fd(ssl, c);
          if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
          SSL_free(ssl);
          ::close(c);
          break;
        }
      }
    }
  }

  Mode mode_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> open_;
  std::thread thread_;
};

// A listener that never accepts, with its accept queue filled: further connects are not
// answered at all.
class FullQueueServer {
 public:
  FullQueueServer() {
    fd_ = listen_loopback(0, port_);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    for (int i = 0; i < 16; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 200) == 0) break;  // this one is not answered: the queue is full
    }
  }
  ~FullQueueServer() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace kes::testing
