// The clipboard commands: the system clipboard (read, clear, write) and the clipboard history.
// None of them sends an event: the pages reload on their own after a change. Reading, listing,
// saving and copying back carry whole pictures (and make their previews), so they run as tasks,
// off the main thread.
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "commands/bind.h"
#include "commands/bind_modules.h"
#include "mod_clipboard/formats.h"
#include "mod_clipboard/platform.h"
#include "mod_clipboard/preview.h"
#include "mod_clipboard/store.h"
#include "util/base64.h"

namespace kes::commands {

namespace {

namespace clip = mod_clipboard;

Reply read_clipboard() {
  auto raw = clip::platform::read_all_formats();
  if (!raw) return fail(std::move(raw).error());
  // The pages show previews, made here off their thread; the whole picture goes with them for
  // "保存". Decoding a picture for its preview takes longer than its Base64, so each starts on a
  // thread of its own before the Base64 is made. A picture too large to keep gets no preview and
  // is not sent whole either: the page could not save it, and its text would only weigh on the
  // pages' process.
  std::vector<std::future<std::optional<std::string>>> previews(raw->size());
  for (std::size_t i = 0; i < raw->size(); ++i) {
    const auto& f = (*raw)[i];
    if (f.kind != clip::formats::RawFormat::Kind::Image || clip::platform::picture_too_large(f.png))
      continue;
    previews[i] =
        std::async(std::launch::async | std::launch::deferred,
                   [png = std::string_view(f.png)] { return clip::preview::preview_png(png); });
  }
  auto formats = clip::formats::to_clip_formats(*raw);
  if (formats) {
    for (std::size_t i = 0; i < raw->size(); ++i) {
      if ((*raw)[i].kind != clip::formats::RawFormat::Kind::Image) continue;
      auto& entry = formats->formats[i];
      if (!previews[i].valid()) {
        entry.image_png_base64.reset();
        continue;
      }
      if (auto small = previews[i].get()) entry.preview_png_base64 = base64::encode(*small);
    }
  }
  // Written straight from the result: a picture's Base64 is tens of megabytes.
  return from_json_reply(json::reply(formats));
}

clip::preview::PreviewCache& stored_previews() {
  static clip::preview::PreviewCache cache;
  return cache;
}

Reply list_items(std::uint32_t page) {
  auto listed = clip::store::list_page(app::app_state(), page);
  if (!listed) return fail(std::move(listed).error());
  for (auto& item : listed->items) {
    if (!item.image_png_base64) continue;
    auto bytes = base64::decode(*item.image_png_base64);
    if (!bytes) continue;
    const std::string_view png(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (auto small = stored_previews().get(item.id, png))
      item.preview_png_base64 = base64::encode(*small);
  }
  return from_json_reply(json::reply(listed));
}

Reply save_item(cmd::clip_item_save::Args a) {
  clip::store::NewItem item{std::move(a.category), std::move(a.name), std::move(a.textContent),
                            std::nullopt,          a.imageWidth,      a.imageHeight,
                            a.binarySize};
  if (a.imagePngBase64) {
    auto bytes = base64::decode(*a.imagePngBase64);
    if (!bytes) return fail("图片 base64 解码失败: " + bytes.error());
    const std::string_view png(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // The size is the picture's own, whatever the page claimed.
    auto size = clip::preview::checked_picture(png);
    if (!size) return fail(std::move(size).error());
    item.image_width = size->width;
    item.image_height = size->height;
    item.image_png = std::move(*bytes);
  } else if (item.category == "image") {
    return fail("图片内容缺失");
  }
  return reply_of(clip::store::insert_item(app::app_state(), item));
}

Reply copy_item(std::int64_t id) {
  auto content = clip::store::get_item_content(app::app_state(), id);
  if (!content) return fail(std::move(content).error());
  if (!*content) return fail("剪贴板数据不存在（可能已删除）");
  const auto& item = **content;
  if (item.category == "text") {
    if (!item.text_content) return fail("文本内容为空");
    return reply_of(clip::platform::write_text(*item.text_content, platform::Sensitive::No));
  }
  if (item.category == "image") {
    if (!item.image_png) return fail("图片内容缺失");
    const auto& png = *item.image_png;
    return reply_of(clip::platform::write_png_to_clipboard(std::string(png.begin(), png.end())));
  }
  if (item.category == "binary") return fail("二进制格式不支持写回剪贴板（未保存内容）");
  return fail("未知类别: " + item.category);
}

}  // namespace

Result<void> bind_clipboard() {
  using app::app_state;
  KES_TRY(bind<cmd::clipboard_read>(
      [](const CallContext&, cmd::clipboard_read::Args) { return read_clipboard(); }));
  KES_TRY(bind<cmd::clipboard_clear>([](const CallContext&, cmd::clipboard_clear::Args) {
    return reply_of(clip::platform::clear());
  }));
  KES_TRY(bind<cmd::clipboard_write>([](const CallContext&, cmd::clipboard_write::Args a) {
    const auto sensitive =
        a.sensitive.value_or(false) ? platform::Sensitive::Yes : platform::Sensitive::No;
    return reply_of(clip::platform::write_text(a.text, sensitive));
  }));
  KES_TRY(bind<cmd::clip_item_list>(
      [](const CallContext&, cmd::clip_item_list::Args a) { return list_items(a.page); }));
  KES_TRY(bind<cmd::clip_item_save>(
      [](const CallContext&, cmd::clip_item_save::Args a) { return save_item(std::move(a)); }));
  KES_TRY(bind<cmd::clip_item_delete>([](const CallContext&, cmd::clip_item_delete::Args a) {
    return reply_of(clip::store::delete_item(app_state(), a.id));
  }));
  KES_TRY(bind<cmd::clip_item_copy>(
      [](const CallContext&, cmd::clip_item_copy::Args a) { return copy_item(a.id); }));
  return {};
}

}  // namespace kes::commands
