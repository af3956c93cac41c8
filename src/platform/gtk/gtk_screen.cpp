// Reading the screen and where a web view lies on it.
#include <algorithm>
#include <cmath>

#include "platform/gtk/gtk_internal.h"

namespace kes::platform::gtk {

Result<RgbaImage> GtkShell::capture_screen(Rect physical) {
  return on_main([&]() -> Result<RgbaImage> {
    GdkWindow* root = gdk_get_default_root_window();
    const int scale = std::max(1, gdk_window_get_scale_factor(root));
    // The root window speaks logical pixels; its pixbuf comes back at the device scale.
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(
        root, static_cast<int>(std::lround(physical.x / scale)),
        static_cast<int>(std::lround(physical.y / scale)),
        std::max(1, static_cast<int>(std::lround(physical.width / scale))),
        std::max(1, static_cast<int>(std::lround(physical.height / scale))));
    if (!pixbuf) return fail("screen capture failed");
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    RgbaImage out;
    out.width = static_cast<std::uint32_t>(width);
    out.height = static_cast<std::uint32_t>(height);
    out.rgba.resize(std::size_t(width) * height * 4);
    char* to = out.rgba.data();
    for (int y = 0; y < height; ++y) {
      const guchar* row = pixels + std::size_t(y) * stride;
      for (int x = 0; x < width; ++x, to += 4) {
        const guchar* px = row + std::size_t(x) * channels;
        to[0] = static_cast<char>(px[0]);
        to[1] = static_cast<char>(px[1]);
        to[2] = static_cast<char>(px[2]);
        to[3] = static_cast<char>(0xff);
      }
    }
    g_object_unref(pixbuf);
    return out;
  });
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
