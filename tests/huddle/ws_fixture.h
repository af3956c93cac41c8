// Test fixtures for the huddle network code: a WebSocket server on 127.0.0.1 that plays a script
// against each connection it accepts (plain or TLS), and a throw-away CA with a certificate for
// localhost and 127.0.0.1.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kes::huddle_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Files of a throw-away CA and a server certificate signed by it.
struct TestCa {
  std::filesystem::path ca_pem, server_pem, server_key;

  // Made with the openssl tool in `dir`; nothing when it fails.
  static std::optional<TestCa> make(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    const std::string d = dir.string();
    {
      std::FILE* ext = std::fopen((d + "/ext.cnf").c_str(), "w");
      if (!ext) return std::nullopt;
      std::fputs("subjectAltName=DNS:localhost,IP:127.0.0.1\n", ext);
      std::fclose(ext);
    }
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string cmd =
        "cd '" + d + "' && openssl req -x509" + ec +
        " -keyout ca.key -out ca.pem -days 2 -subj /CN=kes-test-ca >/dev/null 2>&1 && "
        "openssl req" +
        ec +
        " -keyout server.key -out server.csr -subj /CN=localhost >/dev/null 2>&1 && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 2 -extfile ext.cnf >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    return TestCa{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  }
};

struct WsMessage {
  bool text = true;
  std::string data;
};

// The script's side of one connection.
class WsConn {
 public:
  virtual ~WsConn() = default;
  virtual bool send(const WsMessage& message) = 0;
  bool send_text(const std::string& text) { return send({true, text}); }
  // The next data message; nothing once the connection has closed or failed.
  virtual std::optional<WsMessage> read() = 0;
  virtual void close(websocket::close_reason reason = websocket::close_code::normal) = 0;
  virtual void ping(const std::string& payload) = 0;
  // The request target the client asked for ("/r/...?...").
  std::string target;
  // Pings and pongs seen from the client, as "ping:<payload>" / "pong:<payload>".
  std::vector<std::string> controls;
  std::optional<std::string> close_reason;  // set when the client closed
};

class WsServer {
 public:
  using Script = std::function<void(WsConn&)>;

  explicit WsServer(Script script, std::optional<TestCa> tls = std::nullopt)
      : script_(std::move(script)),
        acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    if (tls) {
      ssl_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      ssl_->use_certificate_chain_file(tls->server_pem.string());
      ssl_->use_private_key_file(tls->server_key.string(), asio::ssl::context::pem);
    }
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~WsServer() { stop(); }

  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

  // Closes the listener and every open connection, and waits for the scripts to end.
  void stop() {
    if (stopped_.exchange(true)) return;
    {
      boost::system::error_code ec;
      tcp::socket wake(io_);
      wake.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ec);
    }
    accept_thread_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
  }

 private:
  template <class Stream>
  class Conn : public WsConn {
   public:
    explicit Conn(Stream& ws) : ws_(ws) {}
    bool send(const WsMessage& m) override {
      boost::system::error_code ec;
      ws_.text(m.text);
      ws_.write(asio::buffer(m.data), ec);
      return !ec;
    }
    std::optional<WsMessage> read() override {
      beast::flat_buffer buffer;
      boost::system::error_code ec;
      ws_.read(buffer, ec);
      if (ec) {
        if (ec == websocket::error::closed)
          close_reason = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
        return std::nullopt;
      }
      return WsMessage{ws_.got_text(), beast::buffers_to_string(buffer.data())};
    }
    void close(websocket::close_reason reason) override {
      boost::system::error_code ec;
      ws_.close(reason, ec);
    }
    void ping(const std::string& payload) override {
      boost::system::error_code ec;
      ws_.ping(websocket::ping_data(payload), ec);
    }

   private:
    Stream& ws_;
  };

  template <class Stream>
  void serve(Stream& ws) {
    Conn<Stream> conn(ws);
    ws.control_callback([&conn](websocket::frame_type type, beast::string_view payload) {
      if (type == websocket::frame_type::ping)
        conn.controls.push_back("ping:" + std::string(payload));
      if (type == websocket::frame_type::pong)
        conn.controls.push_back("pong:" + std::string(payload));
    });
    beast::http::request<beast::http::string_body> request;
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    beast::http::read(ws.next_layer(), buffer, request, ec);
    if (ec) return;
    conn.target = std::string(request.target());
    ws.accept(request, ec);
    if (ec) return;
    script_(conn);
  }

  void accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || stopped_) return;
      ++accepted_;
      {
        std::lock_guard lock(mutex_);
        fds_.push_back(socket.native_handle());
      }
      threads_.emplace_back([this, s = std::move(socket)]() mutable {
        if (ssl_) {
          websocket::stream<beast::ssl_stream<tcp::socket&>> ws(s, *ssl_);
          boost::system::error_code ec;
          ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
          if (!ec) serve_tls(ws);
        } else {
          websocket::stream<tcp::socket&> ws(s);
          serve_plain(ws);
        }
      });
    }
  }
  // The request is read from the TLS layer for wss and from the socket for ws.
  void serve_plain(websocket::stream<tcp::socket&>& ws) { serve(ws); }
  void serve_tls(websocket::stream<beast::ssl_stream<tcp::socket&>>& ws) { serve(ws); }

  Script script_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::unique_ptr<asio::ssl::context> ssl_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
  std::atomic<int> accepted_{0};
  std::thread accept_thread_;
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

}  // namespace kes::huddle_test
