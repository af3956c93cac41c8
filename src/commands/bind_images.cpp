// The picture commands: the image editor's window and hand-over, its saves, the viewer's copy
// the desk photo and the Markdown reader's pictures.
#include "app/app_state.h"
#include "commands/bind.h"
#include "commands/bind_modules.h"
#include "handler_image/handler_image.h"
#include "mod_image_edit/window.h"

namespace kes::commands {

// Connects the picture commands to the image editor's window and to handler_image, which does the
// file work. The editor is opened by one command and its payload is fetched by another, so the
// reply to the opening carries no picture data.
Result<void> bind_images() {
  using app::app_state;
  namespace editor = mod_image_edit::window;
  KES_TRY(bind<cmd::image_edit_open>([](const CallContext&, cmd::image_edit_open::Args a) {
    // Only the path is taken from the request, and the null reply does not tell whether a window
    // opened.
    editor::image_edit_open(app_state(), a.req.path);
    return reply_null();
  }));
  KES_TRY(bind<cmd::image_edit_take_payload>(
      [](const CallContext&, cmd::image_edit_take_payload::Args) {
        return reply_of(editor::take_image_edit_payload(app_state()));
      }));
  KES_TRY(bind<cmd::image_write>([](const CallContext&, cmd::image_write::Args a) {
    return reply_of(handler_image::image_write(app_state(), a.req));
  }));
  KES_TRY(bind<cmd::image_save_as>([](const CallContext&, cmd::image_save_as::Args a) {
    return reply_of(handler_image::image_save_as(a.src, a.dst));
  }));
  KES_TRY(bind<cmd::read_desk_photo>([](const CallContext&, cmd::read_desk_photo::Args a) {
    return reply_of(handler_image::read_desk_photo(a.path));
  }));
  KES_TRY(bind<cmd::md_picture>([](const CallContext&, cmd::md_picture::Args a) {
    // The document's path goes along with src because a picture reference in Markdown can be
    // relative to the file that holds it.
    return reply_of(handler_image::md_picture(a.mdPath, a.src));
  }));
  return {};
}

}  // namespace kes::commands
