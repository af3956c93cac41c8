// Small owners of GLib references, for the GTK shell's own files. Each holds one reference (or
// one allocation) and gives it back when it goes out of scope, so that an early return cannot
// leak it and nothing gives it back twice.
//
// What a holder must not take: a new widget (GTK 3 widgets start with a floating reference that
// the container they go into sinks), a reference handed over to GTK or WebKit ("transfer full"
// into a call), and anything a getter returns without a reference of its own ("transfer none",
// owned by its parent). Adopting one of those would give back what is not ours.
#pragma once

#include <glib-object.h>

#include <string>
#include <utility>

namespace kes::platform::gtk {

// The one owner of a `T*` that `Release` gives back.
template <class T, auto Release>
class GOwned {
 public:
  GOwned() = default;
  // Adopts a reference the caller owns (a "transfer full" return).
  explicit GOwned(T* adopted) noexcept : p_(adopted) {}
  GOwned(const GOwned&) = delete;
  GOwned& operator=(const GOwned&) = delete;
  GOwned(GOwned&& other) noexcept : p_(other.release()) {}
  GOwned& operator=(GOwned&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~GOwned() { reset(); }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  // Hands the reference to the caller (to a call that takes it over, say).
  [[nodiscard]] T* release() noexcept { return std::exchange(p_, nullptr); }
  void reset(T* adopted = nullptr) noexcept {
    if (T* old = std::exchange(p_, adopted)) Release(old);
  }
  // For a `T**` out-parameter (a GError**, a gchar** property): gives back what is held first.
  T** out() noexcept {
    reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

template <class T>
using GObjectPtr = GOwned<T, g_object_unref>;

// A new reference of our own to an object someone else owns.
template <class T>
GObjectPtr<T> ref_object(T* object) {
  return GObjectPtr<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

using GCharPtr = GOwned<gchar, g_free>;
using GStrvPtr = GOwned<gchar*, g_strfreev>;
using GErrorPtr = GOwned<GError, g_error_free>;
using GBytesPtr = GOwned<GBytes, g_bytes_unref>;
using GUriPtr = GOwned<GUri, g_uri_unref>;
// A list whose elements are not ours (gtk_window_list_toplevels, gtk_container_get_children).
using GListPtr = GOwned<GList, g_list_free>;

// The text of a string GLib handed over, empty for none.
inline std::string text_of(const GCharPtr& text) {
  return text ? std::string(text.get()) : std::string();
}

// What went wrong, for a failure reported without a GError as well.
inline std::string error_text(const GErrorPtr& error) {
  return error && error->message ? std::string(error->message) : std::string("unknown error");
}

// One connected signal handler, disconnected when the holder goes. The instance must outlive the
// holder: hold a reference to it beside the connection, declared before it.
class SignalConnection {
 public:
  SignalConnection() = default;
  SignalConnection(gpointer instance, gulong id) noexcept : instance_(instance), id_(id) {}
  SignalConnection(const SignalConnection&) = delete;
  SignalConnection& operator=(const SignalConnection&) = delete;
  SignalConnection(SignalConnection&& other) noexcept
      : instance_(std::exchange(other.instance_, nullptr)), id_(std::exchange(other.id_, 0)) {}
  SignalConnection& operator=(SignalConnection&& other) noexcept {
    if (this != &other) {
      disconnect();
      instance_ = std::exchange(other.instance_, nullptr);
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  ~SignalConnection() { disconnect(); }

  void disconnect() noexcept {
    if (instance_ && id_) g_signal_handler_disconnect(instance_, id_);
    instance_ = nullptr;
    id_ = 0;
  }

 private:
  gpointer instance_ = nullptr;
  gulong id_ = 0;
};

}  // namespace kes::platform::gtk
