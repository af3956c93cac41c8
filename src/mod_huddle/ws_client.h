// WebSocket client connections of the huddle tasks (private to the module; includes Boost): the
// ws:// and wss:// URLs they dial and the dial itself under one time limit. TLS checks the peer
// against the system's CA store (SSL_CERT_FILE honoured) and its host name, and sends SNI for
// names.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "mod_huddle/asio_support.h"
#include "mod_huddle/tasks.h"

namespace kes::mod_huddle {
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct UrlParts {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string target;
};

// ws://host[:port][/path][?query] or wss://…; nothing for anything else.
std::optional<UrlParts> split_url(std::string_view url);

// A client context that trusts the system's CA store.
std::shared_ptr<ssl::context> client_tls_context();

// How every huddle WebSocket writes: a message goes out as one frame in one write (Beast would
// otherwise cut it into 4 KiB frames and mask a client's 4 KiB at a time), and a small frame leaves
// at once instead of waiting behind an unacknowledged one (Nagle). Frames and messages on the wire
// stay what they are. Call on a connected socket.
inline constexpr std::size_t kWriteBufferBytes = 128 * 1024;
template <class Ws>
void tune_stream(Ws& ws) {
  ws.auto_fragment(false);
  ws.write_buffer_bytes(kWriteBufferBytes);
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ignored);
}

struct DialFailure {
  bool timed_out = false;
  std::string text;  // the network layer's description
};

// Resolves, connects, does the TLS handshake (for TlsWs) and the WebSocket upgrade under one
// limit. `on_connected` sees the socket's local endpoint before any byte is sent.
template <class Ws>
awaitable<std::optional<DialFailure>> dial_ws(
    Ws& ws, const UrlParts& url, std::chrono::steady_clock::duration limit,
    std::function<void(const tcp::endpoint&)> on_connected = nullptr) {
  auto exec = co_await asio::this_coro::executor;
  auto dog = std::make_shared<Watchdog>(exec);
  auto resolver = std::make_shared<tcp::resolver>(exec);
  auto& lowest = beast::get_lowest_layer(ws);
  asio::co_spawn(exec,
                 Watchdog::watch(dog,
                                 [resolver, &lowest] {
                                   resolver->cancel();
                                   lowest.cancel();
                                 }),
                 tasks::counted());
  dog->arm(limit);
  boost::system::error_code ec;
  auto failed = [&](std::string text) -> std::optional<DialFailure> {
    dog->stop();
    return DialFailure{dog->fired(), std::move(text)};
  };
  // An address literal needs no resolver (whose one thread would queue the dials of every room).
  boost::system::error_code not_literal;
  const auto literal = asio::ip::make_address(url.host, not_literal);
  std::uint16_t literal_port = 0;
  const auto [port_end, port_error] =
      std::from_chars(url.port.data(), url.port.data() + url.port.size(), literal_port);
  if (!not_literal && port_error == std::errc() && port_end == url.port.data() + url.port.size()) {
    co_await lowest.async_connect(tcp::endpoint(literal, literal_port),
                                  asio::redirect_error(use_awaitable, ec));
  } else {
    auto results = co_await resolver->async_resolve(url.host, url.port,
                                                    asio::redirect_error(use_awaitable, ec));
    if (ec) co_return failed(ec.message());
    co_await lowest.async_connect(results, asio::redirect_error(use_awaitable, ec));
  }
  if (ec) co_return failed(ec.message());
  tune_stream(ws);
  if (on_connected) {
    const auto local = lowest.socket().local_endpoint(ec);
    if (!ec) on_connected(local);
  }
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    auto& stream = ws.next_layer();
    boost::system::error_code not_ip;
    (void)asio::ip::make_address(url.host, not_ip);
    if (not_ip) SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str());
    SSL_set1_host(stream.native_handle(), url.host.c_str());
    stream.set_verify_mode(ssl::verify_peer);
    co_await stream.async_handshake(ssl::stream_base::client,
                                    asio::redirect_error(use_awaitable, ec));
    if (ec) co_return failed(ec.message());
  }
  co_await ws.async_handshake(url.host_header, url.target, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return failed(ec.message());
  dog->stop();
  co_return std::nullopt;
}

}  // namespace kes::mod_huddle
