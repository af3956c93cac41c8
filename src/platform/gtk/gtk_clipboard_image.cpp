// A picture on the CLIPBOARD selection: its PNG bytes as they are, then a BMP, held until another
// owner takes the selection and handed to a clipboard manager with gtk_clipboard_store.
#include <memory>

#include "platform/gtk/gtk_internal.h"

namespace kes::platform::gtk {
namespace {

struct OfferedImage {
  std::string png;
  std::string bmp;
};

enum Target : guint { kPng = 0, kBmp = 1 };

void give(GtkClipboard*, GtkSelectionData* data, guint info, gpointer owner) {
  const auto* image = static_cast<const OfferedImage*>(owner);
  const std::string& bytes = info == kPng ? image->png : image->bmp;
  gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                         reinterpret_cast<const guchar*>(bytes.data()),
                         static_cast<gint>(bytes.size()));
}

void drop(GtkClipboard*, gpointer owner) {
  delete static_cast<OfferedImage*>(owner);
}

}  // namespace

Result<void> GtkShell::clipboard_write_image(std::string_view png, std::string_view bmp) {
  auto image = std::make_unique<OfferedImage>(OfferedImage{std::string(png), std::string(bmp)});
  return on_main([&]() -> Result<void> {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    static const GtkTargetEntry targets[] = {
        {const_cast<gchar*>("image/png"), 0, kPng},
        {const_cast<gchar*>("image/bmp"), 0, kBmp},
    };
    if (!gtk_clipboard_set_with_data(cb, targets, G_N_ELEMENTS(targets), give, drop, image.get()))
      return fail("The native clipboard is not accessible due to being held by another party.");
    image.release();  // the selection owns it now; drop() frees it
    gtk_clipboard_set_can_store(cb, nullptr, 0);
    gtk_clipboard_store(cb);
    return {};
  });
}

}  // namespace kes::platform::gtk
