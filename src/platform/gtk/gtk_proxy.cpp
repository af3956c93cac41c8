// GLib's default proxy resolver (the desktop's proxy settings, through glib-networking when it is
// installed). The lookup blocks and GProxyResolver is thread-safe, so any thread may ask.
#include <gio/gio.h>

#include <string>

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/gtk_shell.h"

namespace kes::platform {

bool system_proxy_applies(std::string_view url) {
  GProxyResolver* resolver = g_proxy_resolver_get_default();
  if (!resolver) return false;
  const std::string uri(url);
  gtk::GErrorPtr error;
  gtk::GStrvPtr proxies(g_proxy_resolver_lookup(resolver, uri.c_str(), nullptr, error.out()));
  // A resolver that cannot answer leaves the decision to the environment.
  if (!proxies) return false;
  bool proxied = false;
  for (gchar** p = proxies.get(); *p; ++p)
    if (std::string_view(*p) != "direct://") proxied = true;
  return proxied;
}

}  // namespace kes::platform
