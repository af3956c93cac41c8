// GLib's default proxy resolver (the desktop's proxy settings, through glib-networking when it is
// installed). The lookup blocks and GProxyResolver is thread-safe, so any thread may ask.
#include <gio/gio.h>

#include <string>

#include "platform/gtk/gtk_shell.h"

namespace kes::platform {

bool system_proxy_applies(std::string_view url) {
  GProxyResolver* resolver = g_proxy_resolver_get_default();
  if (!resolver) return false;
  const std::string uri(url);
  GError* error = nullptr;
  gchar** proxies = g_proxy_resolver_lookup(resolver, uri.c_str(), nullptr, &error);
  if (!proxies) {
    // A resolver that cannot answer leaves the decision to the environment.
    if (error) g_error_free(error);
    return false;
  }
  bool proxied = false;
  for (gchar** p = proxies; *p; ++p)
    if (std::string_view(*p) != "direct://") proxied = true;
  g_strfreev(proxies);
  return proxied;
}

}  // namespace kes::platform
