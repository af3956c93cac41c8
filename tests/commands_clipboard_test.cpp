// The clipboard commands over the clipboard history store and the stand-in clipboard: what they
// reply, what they keep and what they write back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "commands/bind.h"
#include "commands/bind_modules.h"
#include "commands/dispatch.h"
#include "json/json.h"
#include "mod_clipboard/clipboard_state.h"
#include "mod_clipboard/formats.h"
#include "mod_clipboard/store.h"
#include "platform/headless/headless_shell.h"
#include "support/clipboard_pictures.h"
#include "support/store_fixture.h"
#include "util/base64.h"
#include "util/png.h"

namespace kes::mod_clipboard {
namespace {

namespace fs = std::filesystem;
using test::bmp_file;
using test::dib;
using test::kRows24;

// The clipboard history's file and its place in the state.
struct ClipboardFile {
  static constexpr std::string_view kFolder = "kes-clip";
  static constexpr std::string_view kFile = "clipboard.db";
  static constexpr bool kOpenAtStart = true;
  // Hands opening to the store itself, so the tests run on a file opened by the same function the
  // store offers, not on a connection made for them.
  static Result<db::Connection> open_file(const fs::path& file) { return store::open_file(file); }
  // Returns a reference to the guarded optional inside the state, not a copy. An empty optional
  // stands for a database that is not open, which the last test relies on when it resets this
  // slot.
  static Guarded<std::optional<db::Connection>>& slot(ClipboardState& state) {
    return state.clipboard_db;
  }
};

// The clipboard history opened on a fresh file in the state the program installs, the clipboard
// commands bound, the stand-in shell's clipboard as the system's.
class ClipboardCommandsTest : public test::StoreFixture<app::AppState, ClipboardFile> {
 protected:
  // The commands find the state through the process-wide record.
  std::unique_ptr<app::AppState> make_state() override {
    // The raw pointer goes into the process-wide record while ownership leaves through the return
    // value, so the record must be put back before the state is destroyed. The pointer installed
    // before is kept for TearDown to restore.
    auto state = app::AppState::create();
    previous_state_ = app::install_app_state(state.get());
    return state;
  }
  void SetUp() override {
    StoreFixture::SetUp();
    previous_shell_ = kes::platform::install_shell(&shell_);
    commands::unbind_all();
    ASSERT_TRUE(commands::bind_clipboard());
  }
  // Undoes SetUp from the outside in: the handlers go first, then the shell and the state record
  // return to their former values, and only then does the base fixture tear down what those
  // handlers used.
  void TearDown() override {
    commands::unbind_all();
    kes::platform::install_shell(previous_shell_);
    app::install_app_state(previous_state_);
    StoreFixture::TearDown();
  }
  // Turns the asynchronous command interface into a plain call that blocks for the reply. Success
  // gives the reply's JSON text and failure gives the error behind a "!", so an error "busy" reads
  // "!busy"; ten seconds without a reply give "!no reply".
  std::string call(std::string_view command, std::string_view args) {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed) << args;
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::string> out;
    commands::Call c{std::string(command), json::CallArgs::from_json(std::move(*parsed)), "win-1",
                     "win-1", "kes://app/index.html"};
    EXPECT_TRUE(commands::invoke_handler(std::move(c), [&](Result<std::string> r) {
      std::lock_guard lock(m);
      out = r ? *r : "!" + r.error();
      // Notifying while the mutex is held keeps the condition variable alive: the waiter must take
      // the mutex again before it can return and destroy these locals.
      cv.notify_all();
    }));
    // The lock is taken only after invoke_handler has returned, so a handler that replies at once
    // on this thread does not deadlock. The predicate also catches a reply that came before the
    // wait began.
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return out.has_value(); });
    return out.value_or("!no reply");
  }

  app::AppState* previous_state_ = nullptr;
  kes::platform::HeadlessShell shell_;
  kes::platform::Shell* previous_shell_ = nullptr;
};

TEST_F(ClipboardCommandsTest, SavedItemsKeepWhatTheyWereGiven) {
  // The reply is the new row's id. The direct insert below takes id 2 without going through the
  // command, which is why the next save answers 3.
  EXPECT_EQ(
      call("clip_item_save", R"({"category":"text","name":"UTF8_STRING","textContent":"abc"})"),
      "1");
  // The store itself keeps what it is given, an empty picture included.
  ASSERT_TRUE(store::insert_item(*state_, {"image", "image/png", {}, db::Blob{}, {}, {}, {}}));
  EXPECT_EQ(call("clip_item_save", R"({"category":"binary","name":"x","binarySize":9})"), "3");
  // Three characters lack the closing "=" of a group of four, so the padding is at fault. In the
  // next case the "=" (character code 61) stands at offset 2 with a letter after it, so it is
  // reported as a wrong symbol.
  EXPECT_EQ(call("clip_item_save", R"({"category":"image","name":"p","imagePngBase64":"YWJ"})"),
            "!图片 base64 解码失败: Invalid padding");
  EXPECT_EQ(call("clip_item_save", R"({"category":"image","name":"p","imagePngBase64":"YW=J"})"),
            "!图片 base64 解码失败: Invalid symbol 61, offset 2.");
  auto page = store::list_page(*state_, 1);
  ASSERT_TRUE(page);
  // Two saves through the command and one direct insert make three; the two pictures refused for
  // their base64 left no row behind.
  ASSERT_EQ(page->total, 3);
  const std::string listed = *json::try_write(*page);
  EXPECT_NE(listed.find(R"("name":"x","text_content":null,"image_png_base64":null,)"
                        R"("image_width":null,"image_height":null,"binary_size":9)"),
            std::string::npos)
      << listed;
  // An empty picture stays an empty text, not null.
  EXPECT_NE(listed.find(R"("image_png_base64":"",)"), std::string::npos) << listed;
  // Deleting an id that does not exist is not an error. The task test further down uses this as a
  // harmless call.
  EXPECT_EQ(call("clip_item_delete", R"({"id":999})"), "null");
}

TEST_F(ClipboardCommandsTest, CopyBackByCategory) {
  const std::string picture = *formats::dib_to_png(dib(2, 2, 24, kRows24));
  // Rows 1 and 2 differ only in a missing text against an empty one. The missing text is refused
  // on copying, while the empty one is a valid value and is written to the clipboard.
  ASSERT_TRUE(store::insert_item(*state_, {"text", "t", std::nullopt, {}, {}, {}, {}}));   // 1
  ASSERT_TRUE(store::insert_item(*state_, {"text", "t", std::string(), {}, {}, {}, {}}));  // 2
  ASSERT_TRUE(store::insert_item(*state_, {"image", "i", {}, std::nullopt, {}, {}, {}}));  // 3
  ASSERT_TRUE(store::insert_item(
      *state_, {"image", "i", {}, db::Blob(picture.begin(), picture.end()), 2, 2, {}}));       // 4
  ASSERT_TRUE(store::insert_item(*state_, {"binary", "b", {}, {}, {}, {}, 5}));                // 5
  // Categories are matched by exact case: "Text" is stored as given, but copying it back ends in
  // the unknown-category reply.
  ASSERT_TRUE(store::insert_item(*state_, {"Text", "t", std::string("x"), {}, {}, {}, {}}));   // 6
  // The two bytes count as content, so this row passes the missing-picture check that stops row 3
  // and fails later, when the picture is decoded.
  ASSERT_TRUE(store::insert_item(*state_, {"image", "i", {}, db::Blob{'n', 'o'}, 2, 2, {}}));  // 7
  // A single marker entry: a refused copy must leave the count at one, whereas a picture written
  // back would make it two.
  shell_.set_clipboard({{"keep", std::string("before")}});
  const struct {
    int id;
    std::string reply;
  } cases[] = {{99, "!剪贴板数据不存在（可能已删除）"},
               {1, "!文本内容为空"},
               {3, "!图片内容缺失"},
               {5, "!二进制格式不支持写回剪贴板（未保存内容）"},
               {6, "!未知类别: Text"}};
  for (const auto& c : cases) {
    EXPECT_EQ(call("clip_item_copy", "{\"id\":" + std::to_string(c.id) + "}"), c.reply) << c.id;
    ASSERT_EQ(shell_.clipboard().size(), 1u) << "the clipboard is left alone: " << c.id;
  }
  EXPECT_TRUE(call("clip_item_copy", R"({"id":7})").starts_with("!解码剪贴板图片失败: "));
  EXPECT_EQ(call("clip_item_copy", R"({"id":2})"), "null");
  EXPECT_EQ(shell_.clipboard().front().bytes, "");
  EXPECT_EQ(call("clip_item_copy", R"({"id":4})"), "null");
  // A picture goes out under two targets: the stored PNG bytes unchanged, and a bitmap made from
  // them for programs that ask for that instead.
  auto now = shell_.clipboard();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].target, "image/png");
  EXPECT_EQ(now[0].bytes, picture);
  EXPECT_EQ(now[1].target, "image/bmp");
  shell_.fail_next("clipboard_write_text", "busy");
  EXPECT_EQ(call("clip_item_copy", R"({"id":2})"), "!剪贴板写入失败: busy");
}

// The signature and an IHDR chunk naming the size: all the size check reads of a picture, and all
// a page need send to claim one.
std::string png_claiming(std::uint32_t width, std::uint32_t height) {
  // The explicit length is needed because the literal contains zero bytes, at which a plain
  // conversion would stop. It is 8 signature bytes, 4 for the chunk length (13) and 4 for the
  // chunk type.
  std::string b("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  // PNG stores numbers with the high byte first: 12000 is 0x2EE0 and is appended as 00 00 2E E0.
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<char>(v >> shift));
  // Eight bits a channel, RGBA, and zero for compression, filter and interlace. With the two sizes
  // this fills the 13 bytes announced above; no checksum and no pixel data follow.
  return b + std::string("\x08\x06\0\0\0", 5);
}

// A saved picture is the bytes' own: its size is read from them whatever the page claims, and
// bytes that are not a whole picture are refused, however they begin.
TEST_F(ClipboardCommandsTest, ASavedPictureIsWhatItsBytesSay) {
  const std::string picture = *formats::dib_to_png(dib(2, 2, 24, kRows24));
  // The claimed size of 12000 by 9 goes along with whatever bytes are given, so a row that showed
  // it would prove the claim had been believed.
  auto save = [&](const std::string& bytes) {
    return call("clip_item_save",
                R"({"category":"image","name":"image/png","imageWidth":12000,"imageHeight":9,)"
                R"("imagePngBase64":")" +
                    base64::encode(bytes) + R"("})");
  };
  EXPECT_EQ(save(picture), "1");
  EXPECT_EQ(save(""), "!图片数据无效（不是 PNG）");
  EXPECT_EQ(save("GIF89a not a png at all"), "!图片数据无效（不是 PNG）");
  EXPECT_TRUE(save(png_claiming(12000, 1)).starts_with("!图片数据无效: ")) << "a header alone";
  // A PNG ends with a 12-byte IEND chunk, so cutting 20 bytes also removes the last 8 bytes of the
  // chunk before it. The signature and the size are still intact, and the refusal must come from
  // reading the whole picture.
  EXPECT_TRUE(save(picture.substr(0, picture.size() - 20)).starts_with("!图片数据无效: "));
  // A picture field that is absent gets a different reply from one that is present but empty,
  // which was refused above as not being a PNG.
  EXPECT_EQ(call("clip_item_save", R"({"category":"image","name":"image/png"})"), "!图片内容缺失");
  auto page = store::list_page(*state_, 1);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->total, 1);
  EXPECT_EQ(page->items[0].image_width, 2);
  EXPECT_EQ(page->items[0].image_height, 2);
}

TEST_F(ClipboardCommandsTest, PicturesBeyondFiftyMegapixelsAreNeitherKeptNorCopiedBack) {
  // Only the header is there: within the limit the picture is read on and refused for its
  // missing pixels, beyond it refused for its size before anything is decoded.
  const struct {
    // The limit itself is allowed: 50,000,000 by 1 passes the size check and 1 by 50,000,001 does
    // not. In the last case the product cut to 32 bits would be 1, so the check has to multiply in
    // a wider type to refuse it.
    std::uint32_t width, height;
    bool within;
  } cases[] = {
      {7072, 7070, true},  // 49,999,040 pixels
      {7072, 7071, false},   {50'000'000, 1, true},           {1, 50'000'001, false},
      {20000, 20000, false}, {0xFFFFFFFF, 0xFFFFFFFF, false},  // the product does not fit 32 bits
  };
  for (const auto& c : cases) {
    const std::string picture = png_claiming(c.width, c.height);
    const std::string reply =
        call("clip_item_save", R"({"category":"image","name":"image/png","imagePngBase64":")" +
                                   base64::encode(picture) + R"("})");
    const std::string size = std::to_string(c.width) + "×" + std::to_string(c.height);
    if (c.within)
      EXPECT_TRUE(reply.starts_with("!图片数据无效: ")) << size << ": " << reply;
    else
      EXPECT_EQ(reply, "!图片过大（" + size + " 像素，超过 5000 万像素的上限）") << size;
  }
  EXPECT_EQ(store::list_page(*state_, 1)->total, 0);

  // One stored before there was a limit is not copied back either; the clipboard is left alone.
  const std::string huge = png_claiming(20000, 20000);
  // Inserted through the store, which does not check the size, because the save command would have
  // refused this picture.
  auto id = store::insert_item(
      *state_, {"image", "image/png", {}, db::Blob(huge.begin(), huge.end()), 20000, 20000, {}});
  ASSERT_TRUE(id);
  shell_.set_clipboard({{"keep", std::string("before")}});
  EXPECT_EQ(call("clip_item_copy", "{\"id\":" + std::to_string(*id) + "}"),
            "!图片过大（20000×20000 像素，超过 5000 万像素的上限）");
  ASSERT_EQ(shell_.clipboard().size(), 1u);
  EXPECT_EQ(shell_.clipboard().front().target, "keep");
}

// The largest picture allowed copies back as a task: while its bitmap is being made, a
// synchronous call on the calling thread is answered.
TEST_F(ClipboardCommandsTest, TheLargestPictureCopiesBackWithoutHoldingTheCaller) {
  constexpr std::uint32_t kWidth = 7072, kHeight = 7070;
  // One row serves for the whole picture: the callback returns the same pointer for whichever row
  // is asked, so the test need not hold the roughly 200 MB of raw pixels.
  const std::vector<std::uint8_t> row(std::size_t{kWidth} * 4, 0x80);
  auto picture =
      png::encode_rows(kWidth, kHeight, [&](std::uint32_t, std::uint8_t*) { return row.data(); });
  ASSERT_TRUE(picture) << picture.error();
  auto id = store::insert_item(
      *state_,
      {"image", "image/png", {}, db::Blob(picture->begin(), picture->end()), kWidth, kHeight, {}});
  ASSERT_TRUE(id);

  std::promise<void> answered;
  std::shared_future<void> caller_answered = answered.get_future().share();
  std::atomic<bool> waited_in_vain{false};
  std::thread::id writer;
  // The observer holds the image write back until the calling thread has had its other call
  // answered. Its ten-second bound turns what would be a deadlock into a failed expectation.
  shell_.set_call_observer([&](const kes::platform::HeadlessShell::Call& c) {
    if (c.op != "clipboard_write_image") return;
    writer = std::this_thread::get_id();
    // Run on the caller's own thread, this would wait for a call it cannot make.
    if (caller_answered.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      waited_in_vain = true;
  });
  std::promise<std::string> copied;
  auto copy_reply = copied.get_future();
  // Built by hand instead of through call(), which would block until the copy had finished and
  // leave no chance to make a second call meanwhile.
  commands::Call copy{
      "clip_item_copy",
      json::CallArgs::from_json(*json::parse("{\"id\":" + std::to_string(*id) + "}")), "win-1",
      "win-1", "kes://app/index.html"};
  ASSERT_TRUE(commands::invoke_handler(
      std::move(copy), [&](Result<std::string> r) { copied.set_value(r ? *r : "!" + r.error()); }));
  EXPECT_EQ(call("clip_item_delete", R"({"id":999})"), "null");
  // Set only after the delete has been answered; this releases the observer, and the copy can then
  // finish.
  answered.set_value();
  ASSERT_EQ(copy_reply.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(copy_reply.get(), "null");
  // The observer refers to locals of this test, so it is removed before they go out of scope.
  shell_.set_call_observer(nullptr);
  EXPECT_FALSE(waited_in_vain);
  // Reading the thread id here needs no lock: it was stored before the copy replied, and the
  // reply's future has already been waited for.
  EXPECT_NE(writer, std::this_thread::get_id());
  auto now = shell_.clipboard();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].bytes, *picture);
  ASSERT_TRUE(now[1].bytes);
  // A 14-byte file header, a 124-byte bitmap header and four bytes a pixel: 138 + 199,996,160 =
  // 199,996,298 bytes.
  EXPECT_EQ(now[1].bytes->size(), 14u + 124u + std::size_t{kWidth} * kHeight * 4);
}

TEST_F(ClipboardCommandsTest, ReadWriteAndClearTheSystemClipboard) {
  const std::string bmp = bmp_file(dib(2, 2, 24, kRows24));
  // TARGETS describes the offer and is not content, so the reply must begin with the HTML entry.
  // The bitmap keeps its own name in the list but is delivered as PNG.
  shell_.set_clipboard({{"TARGETS", std::string("")},
                        {"text/html", std::string("<b>x</b>")},
                        {"image/bmp", bmp},
                        {"UTF8_STRING", std::nullopt}});
  const std::string read = call("clipboard_read", "{}");
  EXPECT_TRUE(read.starts_with(R"({"formats":[{"name":"text/html","category":"text",)"
                               R"("text":"<b>x</b>","image_png_base64":null,"image_width":null,)"
                               R"("image_height":null,"size":0,"preview_png_base64":null},)"
                               R"({"name":"image/bmp",)"
                               R"("category":"image","text":null,"image_png_base64":")"))
      << read;
  EXPECT_NE(read.find(R"("image_width":2,"image_height":2,)"), std::string::npos) << read;
  EXPECT_EQ(call("clipboard_clear", "{}"), "null");
  EXPECT_EQ(call("clipboard_read", "{}"), R"({"formats":[]})");
  // A failure to list the targets reaches the page in the shell's own words, while a failed write
  // further down gets a prefix in front of them.
  shell_.fail_next("clipboard_targets", "打开剪贴板失败（可能被其它进程占用）");
  EXPECT_EQ(call("clipboard_read", "{}"), "!打开剪贴板失败（可能被其它进程占用）");

  EXPECT_EQ(call("clipboard_write", R"({"text":"kes"})"), "null");
  EXPECT_EQ(shell_.clipboard().size(), 2u);
  // The sensitive flag adds a third target to the two of a plain text write: a hint with the value
  // "secret", by which password-aware clipboard managers can recognise the text.
  EXPECT_EQ(call("clipboard_write", R"({"text":"pw","sensitive":true})"), "null");
  auto now = shell_.clipboard();
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now[2].target, "x-kde-passwordManagerHint");
  EXPECT_EQ(now[2].bytes, "secret");
  // Empty text is still sent to the shell: the prepared failure could not show up if the command
  // stopped at the empty string.
  shell_.fail_next("clipboard_write_text", "held");
  EXPECT_EQ(call("clipboard_write", R"({"text":""})"), "!剪贴板写入失败: held");
}

// The pages are given previews of bounded size, made by the commands: from the clipboard and from
// the history alike; a picture too large to keep gets none, and the reading does not fail.
TEST_F(ClipboardCommandsTest, PicturesComeWithBoundedPreviews) {
  // A 1200 x 600 picture: its left half red, its right half blue.
  const std::uint32_t w = 1200, h = 600;
  std::vector<std::uint8_t> row(std::size_t{w} * 4);
  // The green byte is left at zero from the row's initial fill; only red, blue and alpha need
  // setting.
  for (std::uint32_t x = 0; x < w; ++x) {
    const bool left = x < w / 2;
    row[x * 4 + 0] = left ? 255 : 0;
    row[x * 4 + 2] = left ? 0 : 255;
    row[x * 4 + 3] = 255;
  }
  const std::string wide =
      *png::encode_rows(w, h, [&](std::uint32_t, std::uint8_t*) { return row.data(); });
  shell_.set_clipboard({{"image/png", wide}});
  auto read = json::parse(call("clipboard_read", "{}"));
  ASSERT_TRUE(read);
  json::Value entry = (*read)["formats"].as_array().at(0);
  EXPECT_EQ(entry["image_width"], json::Value(1200));
  auto preview = base64::decode(entry["preview_png_base64"].as_string());
  ASSERT_TRUE(preview);
  auto small = png::decode_rgba(
      std::string_view(reinterpret_cast<const char*>(preview->data()), preview->size()));
  ASSERT_TRUE(small) << small.error();
  // The longer side comes down from 1200 to 480, a factor of 0.4, and the same factor takes 600 to
  // 240, so the proportions are kept.
  EXPECT_EQ(small->width, 480u);
  EXPECT_EQ(small->height, 240u);
  const auto at = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = small->rgba.data() + (std::size_t{y} * small->width + x) * 4;
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  // Both points lie far from the colour border, which falls at x = 240 in the preview, so blending
  // at the edge during scaling cannot disturb them.
  EXPECT_EQ(at(10, 100), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(at(470, 100), (std::vector<int>{0, 0, 255, 255}));

  // The width still comes from the header, although the 400 million pixels are over the limit and
  // neither the picture nor a preview is handed out.
  shell_.set_clipboard({{"image/png", png_claiming(20000, 20000)}});
  auto huge = json::parse(call("clipboard_read", "{}"));
  ASSERT_TRUE(huge);
  json::Value huge_entry = (*huge)["formats"].as_array().at(0);
  EXPECT_EQ(huge_entry["image_width"], json::Value(20000));
  EXPECT_TRUE(huge_entry["preview_png_base64"].is_null());
  EXPECT_TRUE(huge_entry["image_png_base64"].is_null()) << "it could not be saved";

  EXPECT_EQ(call("clip_item_save", R"({"category":"image","name":"image/png","imagePngBase64":")" +
                                       base64::encode(wide) + R"("})"),
            "1");
  auto listed = json::parse(call("clip_item_list", R"({"page":1})"));
  ASSERT_TRUE(listed);
  json::Value item = (*listed)["items"].as_array().at(0);
  EXPECT_EQ(item["image_png_base64"], json::Value(base64::encode(wide)));
  // The preview made from the history must equal the one made from the clipboard to the byte,
  // while the full picture beside it stays unscaled.
  EXPECT_EQ(item["preview_png_base64"], entry["preview_png_base64"]);
}

TEST_F(ClipboardCommandsTest, GuardTexts) {
  // Emptying the slot leaves the rest of the state installed, so the command still runs and has to
  // notice for itself that there is no database.
  ASSERT_TRUE(state_->clipboard_db.with([](std::optional<db::Connection>& slot) { slot.reset(); }));
  EXPECT_EQ(call("clip_item_copy", R"({"id":1})"), "!剪贴板数据库未初始化");
}

}  // namespace
}  // namespace kes::mod_clipboard
