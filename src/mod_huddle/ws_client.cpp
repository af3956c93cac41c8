#include "mod_huddle/ws_client.h"

namespace kes::mod_huddle {

std::optional<UrlParts> split_url(std::string_view url) {
  UrlParts parts;
  if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else if (url.starts_with("wss://")) {
    url.remove_prefix(6);
    parts.tls = true;
  } else {
    return std::nullopt;
  }
  const std::size_t end = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, end);
  parts.target = end == std::string_view::npos ? "/" : std::string(url.substr(end));
  if (parts.target.starts_with("?")) parts.target.insert(0, "/");
  if (const auto hash = parts.target.find('#'); hash != std::string::npos)
    parts.target.resize(hash);
  if (authority.find('@') != std::string_view::npos || authority.empty()) return std::nullopt;
  parts.host_header = std::string(authority);
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with("[")) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (rest.starts_with(":"))
      port = rest.substr(1);
    else if (!rest.empty())
      return std::nullopt;
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  parts.host = std::string(host);
  parts.port = port.empty() ? (parts.tls ? "443" : "80") : std::string(port);
  return parts;
}

std::shared_ptr<ssl::context> client_tls_context() {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  tls->set_default_verify_paths(ec);
  return tls;
}

}  // namespace kes::mod_huddle
