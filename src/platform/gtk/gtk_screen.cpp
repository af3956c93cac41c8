// Reading the screen and where a web view lies on it.
#include <algorithm>
#include <cmath>

#include "platform/gtk/gtk_internal.h"

// After our own headers: Xlib's macros (None, Status, ...) must not reach them.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace kes::platform::gtk {

namespace {

// Rows read from the X server at a time: a strip of a 4K screen is 2 MiB, so reading never
// holds a second copy of the picture beside the RGBA one.
constexpr int kStripRows = 128;

int mask_shift(unsigned long mask) {
  int shift = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

// One strip of the XImage appended as RGBA rows, alpha 255.
void append_rgba(XImage* image, char* to) {
  const int w = image->width, h = image->height;
  const bool common = image->bits_per_pixel == 32 && image->red_mask == 0xff0000 &&
                      image->green_mask == 0xff00 && image->blue_mask == 0xff;
  if (common) {
    // B G R X in memory on a little-endian server, X R G B on a big-endian one.
    const bool lsb = image->byte_order == LSBFirst;
    for (int y = 0; y < h; ++y) {
      const auto* px = reinterpret_cast<const unsigned char*>(image->data) +
                       std::size_t(y) * image->bytes_per_line;
      for (int x = 0; x < w; ++x, px += 4, to += 4) {
        to[0] = static_cast<char>(lsb ? px[2] : px[1]);
        to[1] = static_cast<char>(lsb ? px[1] : px[2]);
        to[2] = static_cast<char>(lsb ? px[0] : px[3]);
        to[3] = static_cast<char>(0xff);
      }
    }
    return;
  }
  const int rs = mask_shift(image->red_mask), gs = mask_shift(image->green_mask),
            bs = mask_shift(image->blue_mask);
  auto channel = [](unsigned long pixel, unsigned long mask, int shift) {
    const unsigned long top = mask >> shift;
    return static_cast<char>(top ? ((pixel & mask) >> shift) * 255 / top : 0);
  };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x, to += 4) {
      const unsigned long p = XGetPixel(image, x, y);
      to[0] = channel(p, image->red_mask, rs);
      to[1] = channel(p, image->green_mask, gs);
      to[2] = channel(p, image->blue_mask, bs);
      to[3] = static_cast<char>(0xff);
    }
}

// Whether a menu of ours (the menu bar's, a pop-up's) is still on the screen.
bool own_menu_mapped() {
  bool mapped = false;
  GListPtr toplevels(gtk_window_list_toplevels());
  for (GList* l = toplevels.get(); l && !mapped; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    GtkWidget* child = GTK_IS_BIN(w) ? gtk_bin_get_child(GTK_BIN(w)) : nullptr;
    mapped = child && GTK_IS_MENU(child) && gtk_widget_get_mapped(w);
  }
  return mapped;
}

// Frames still to be painted before the screen shows our windows as they are.
struct Repaint {
  std::atomic<int> left{0};
  std::promise<void> done;
  std::atomic<bool> told{false};
  void one_less() {
    if (--left <= 0 && !told.exchange(true)) done.set_value();
  }
};
struct RepaintHook {
  std::shared_ptr<Repaint> repaint;
  gulong id = 0;
};

}  // namespace

void redraw_own_windows(const std::shared_ptr<Repaint>& repaint) {
  GListPtr toplevels(gtk_window_list_toplevels());
  int hooked = 0;
  if (repaint) repaint->left = 1 << 20;  // counted down only once every hook is in
  for (GList* l = toplevels.get(); l; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    if (!gtk_widget_get_mapped(w)) continue;
    GtkWidget* child = GTK_IS_BIN(w) ? gtk_bin_get_child(GTK_BIN(w)) : nullptr;
    if (child && GTK_IS_MENU(child)) continue;
    // A window waiting out of sight for its page shows nothing on the screen to wait for.
    if (window_out_of_sight(w)) continue;
    GdkFrameClock* clock = gtk_widget_get_frame_clock(w);
    // A settle waits for the next frame only: the exposures X sent are handled before it paints,
    // and a window drawn whole anew may show its web views blank for a frame.
    if (!repaint) {
      gtk_widget_queue_draw(w);
      continue;
    }
    if (!clock) continue;
    gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_PAINT);
    auto* hook = new RepaintHook{repaint, 0};
    hook->id = g_signal_connect_data(
        clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* c, gpointer data) {
          auto* h = static_cast<RepaintHook*>(data);
          auto kept = h->repaint;
          g_signal_handler_disconnect(c, h->id);  // frees the hook once this call returns
          kept->one_less();
        }),
        hook, +[](gpointer data, GClosure*) { delete static_cast<RepaintHook*>(data); },
        GConnectFlags(0));
    ++hooked;
  }
  if (repaint) {
    repaint->left -= (1 << 20) - hooked;
    if (repaint->left <= 0 && !repaint->told.exchange(true)) repaint->done.set_value();
  }
}

void redraw_own_windows() {
  redraw_own_windows(nullptr);
}

// X keeps no pixels of a covered window: where a menu or dialog of ours lay, the screen is stale
// until its owner paints again. From a worker: wait for our menus to be gone, then for every
// window of ours on the screen to have drawn itself afresh.
void GtkShell::settle_screen() const {
  using namespace std::chrono_literals;
  if (on_main_thread()) return;
  const auto end = std::chrono::steady_clock::now() + 2s;
  while (on_main([] { return own_menu_mapped(); })) {
    if (std::chrono::steady_clock::now() > end) return;
    std::this_thread::sleep_for(10ms);
  }
  auto repaint = std::make_shared<Repaint>();
  auto painted = repaint->done.get_future();
  on_main([&] {
    // Every exposure the closed menus caused is queued before the frame that is awaited.
    gdk_display_sync(gdk_display_get_default());
    redraw_own_windows(repaint);
  });
  (void)painted.wait_until(end + 1s);
}

Result<RgbaImage> GtkShell::capture_screen(Rect physical) {
  settle_screen();
  return on_main([&]() -> Result<RgbaImage> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return fail("screen capture failed");
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    const Window root = DefaultRootWindow(x);
    // The X server speaks physical pixels; the part outside the root window stays black.
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(x, root, &attrs)) return fail("screen capture failed");
    const long left = std::lround(physical.x), top = std::lround(physical.y);
    const long width = std::max(1L, std::lround(physical.width));
    const long height = std::max(1L, std::lround(physical.height));
    RgbaImage out;
    out.width = static_cast<std::uint32_t>(width);
    out.height = static_cast<std::uint32_t>(height);
    out.rgba.assign(std::size_t(width) * height * 4, '\0');
    const long x0 = std::max(left, 0L), y0 = std::max(top, 0L);
    const long x1 = std::min(left + width, long(attrs.width));
    const long y1 = std::min(top + height, long(attrs.height));
    if (x1 <= x0 || y1 <= y0) return out;
    std::string failure;
    gdk_x11_display_error_trap_push(display);
    for (long y = y0; y < y1 && failure.empty(); y += kStripRows) {
      const long rows = std::min<long>(kStripRows, y1 - y);
      XImage* strip = XGetImage(x, root, int(x0), int(y), unsigned(x1 - x0), unsigned(rows),
                                AllPlanes, ZPixmap);
      if (!strip) {
        failure = "screen capture failed";
        break;
      }
      // Row by row into place: the strip may be narrower than the region at the screen's edge.
      XImage row_view = *strip;
      for (long r = 0; r < rows; ++r) {
        row_view.height = 1;
        row_view.data = strip->data + r * strip->bytes_per_line;
        append_rgba(&row_view,
                    out.rgba.data() + (std::size_t(y - top + r) * width + (x0 - left)) * 4);
      }
      XDestroyImage(strip);
    }
    if (gdk_x11_display_error_trap_pop(display) != 0 && failure.empty())
      failure = "screen capture failed";
    if (!failure.empty()) return fail(std::move(failure));
    return out;
  });
}

namespace {

constexpr std::uint64_t kMaxPicturePixels = std::uint64_t(1) << 28;

// The gdk-pixbuf loader for the formats we hand it, by signature; the others it knows (TIFF,
// XPM, ...) are never offered files.
const char* loader_for(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xff\xd8\xff") return "jpeg";
  if (bytes.size() >= 6 && (bytes.substr(0, 6) == "GIF87a" || bytes.substr(0, 6) == "GIF89a"))
    return "gif";
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "BM") return "bmp";
  return nullptr;
}

}  // namespace

Result<RgbaImage> GtkShell::decode_picture(std::string_view bytes) {
  const char* type = loader_for(bytes);
  if (!type) return fail("unsupported image format");
  GErrorPtr error;
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type(type, error.out()));
  if (!loader) return fail("invalid image: " + error_text(error));
  // Too many pixels: the loader is told to make 1 x 1 so the picture is never allocated.
  bool too_large = false;
  g_signal_connect(
      loader.get(), "size-prepared",
      G_CALLBACK(+[](GdkPixbufLoader* l, gint w, gint h, gpointer flag) {
        if (w <= 0 || h <= 0 || std::uint64_t(w) * std::uint64_t(h) > kMaxPicturePixels) {
          *static_cast<bool*>(flag) = true;
          gdk_pixbuf_loader_set_size(l, 1, 1);
        }
      }),
      &too_large);
  const bool written = gdk_pixbuf_loader_write(
      loader.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), error.out());
  const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? error.out() : nullptr);
  // The loader's own picture, alive as long as the loader.
  GdkPixbuf* pixbuf =
      written && closed && !too_large ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
  if (!pixbuf) {
    std::string why = too_large ? "the picture has too many pixels" : error ? error->message : "";
    return fail("invalid image: " + (why.empty() ? std::string("no picture") : why));
  }
  // A photo's EXIF orientation turns the pixels upright, as the engine shows the file, so an edit
  // and its save work on the picture the user sees (the saved file carries no orientation tag).
  GObjectPtr<GdkPixbuf> upright(gdk_pixbuf_apply_embedded_orientation(pixbuf));
  if (upright) pixbuf = upright.get();
  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  RgbaImage out;
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);
  out.rgba.resize(std::size_t(width) * height * 4);
  char* to = out.rgba.data();
  for (int y = 0; y < height; ++y) {
    const guchar* px = pixels + std::size_t(y) * stride;
    for (int x = 0; x < width; ++x, px += channels, to += 4) {
      to[0] = static_cast<char>(px[0]);
      to[1] = static_cast<char>(px[1]);
      to[2] = static_cast<char>(px[2]);
      to[3] = static_cast<char>(alpha ? px[3] : 0xff);
    }
  }
  return out;
}

Result<ScreenArea> GtkShell::webview_screen_rect(std::string_view label) const {
  std::string l(label);
  return on_main([&]() -> Result<ScreenArea> {
    auto it = views_.find(l);
    if (it == views_.end()) return fail("web view not found: " + l);
    GtkWidget* view = GTK_WIDGET(it->second->view);
    GtkWidget* top = gtk_widget_get_toplevel(view);
    GdkWindow* top_window = top ? gtk_widget_get_window(top) : nullptr;
    if (!top_window || !gtk_widget_get_realized(view))
      return fail("web view is not on the screen: " + l);
    int origin_x = 0, origin_y = 0;
    gdk_window_get_origin(top_window, &origin_x, &origin_y);
    int in_x = 0, in_y = 0;
    if (view != top) gtk_widget_translate_coordinates(view, top, 0, 0, &in_x, &in_y);
    GtkAllocation a;
    gtk_widget_get_allocation(view, &a);
    const double scale = std::max(1, gtk_widget_get_scale_factor(view));
    return ScreenArea{
        {(origin_x + in_x) * scale, (origin_y + in_y) * scale, a.width * scale, a.height * scale},
        scale};
  });
}

}  // namespace kes::platform::gtk
