// The text and Markdown viewers' file read (md_read runs the body of txt_read).
#include "commands/bind.h"
#include "commands/bind_modules.h"
#include "url_pipeline/text_file.h"

namespace kes::commands {

Result<void> bind_url_pipeline() {
  KES_TRY(bind<cmd::txt_read>(
      [](const CallContext&, cmd::txt_read::Args a) { return reply_of(read_text_file(a.path)); }));
  return {};
}

}  // namespace kes::commands
