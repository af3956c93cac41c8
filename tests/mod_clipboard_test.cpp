/*
 * Checks what happens to clipboard data on its way in and out: DIB pictures become PNG, target
 * names are sorted into kinds, delivered data becomes raw formats and then records, and a PNG goes
 * back out as a version 5 bitmap. The format and platform tests are plain calls on bytes built in
 * place. The store tests run on ClipboardTest, whose fixture is given the file name and the
 * database slot by ClipboardFile, and reach the store through state_. Error texts are compared
 * literally, so rewording one in the module means changing it here too.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "mod_clipboard/clipboard_state.h"
#include "mod_clipboard/formats.h"
#include "mod_clipboard/platform.h"
#include "mod_clipboard/store.h"
#include "support/clipboard_pictures.h"
#include "support/file_helpers.h"
#include "support/store_fixture.h"
#include "util/png.h"

namespace kes::mod_clipboard {
namespace {

namespace fs = std::filesystem;
using formats::RawFormat;
using formats::TargetKind;
using test::bmp_file;
using test::dib;
using test::kRows24;
using test::put32;

using Rgba = std::vector<std::uint8_t>;

// Returns an empty buffer when decoding fails, so the caller's comparison fails too instead of
// reading a missing image. EXPECT is used because gtest's ASSERT macros need a function that
// returns void.
Rgba decoded(const std::string& png) {
  auto image = png::decode_rgba(png);
  EXPECT_TRUE(image) << image.error();
  return image ? image->rgba : Rgba{};
}

TEST(ClipDib, ConvertsUncompressedRowsInTheirOrder) {
  const Rgba red{255, 0, 0, 255}, green{0, 255, 0, 255}, blue{0, 0, 255, 255},
      white{255, 255, 255, 255};
  // Joins pixels into one flat buffer in the decoder's order, left to right from the top row down.
  auto cat = [](std::initializer_list<Rgba> px) {
    Rgba out;
    for (const auto& p : px) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Bottom-up: the last stored row is the top one.
  auto up = formats::dib_to_png(dib(2, 2, 24, kRows24));
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(decoded(*up), cat({blue, white, red, green}));
  // A negative height marks rows stored top-down, so the same bytes now begin with red and green.
  auto down = formats::dib_to_png(dib(2, -2, 24, kRows24));
  ASSERT_TRUE(down);
  EXPECT_EQ(decoded(*down), cat({red, green, blue, white}));
  // 32 bits: the fourth byte is alpha as it stands.
  auto alpha = formats::dib_to_png(dib(1, 1, 32, std::string("\x10\x20\x30\x40", 4)));
  ASSERT_TRUE(alpha);
  // Stored order is blue, green, red, alpha: 10 20 30 40 comes out as 30 20 10 40.
  EXPECT_EQ(decoded(*alpha), (Rgba{0x30, 0x20, 0x10, 0x40}));
}

TEST(ClipDib, RefusesWhatItCannotRead) {
  // Some rows also fix which check speaks first. 100000×100000 breaks the pixel limit too, yet the
  // missing data is what gets reported. Zero columns need no pixel bytes, so a length check alone
  // would let that height through. The 10000×5001 row carries its full 30000 × 5001 = 150,030,000
  // bytes, which leaves its 50,010,000 pixels as the reason to refuse it.
  const struct {
    const char* what;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"fewer than 40 bytes", std::string(39, '\0'), "DIB 数据过短"},
      {"bit fields", dib(2, 2, 32, std::string(16, '\0'), 3), "仅支持未压缩（BI_RGB）的 DIB"},
      {"8 bits", dib(2, 2, 8, std::string(8, '\0')), "不支持的位深: 8"},
      {"16 bits", dib(2, 2, 16, std::string(8, '\0')), "不支持的位深: 16"},
      {"short rows", dib(2, 2, 24, kRows24.substr(0, 13)), "DIB 像素数据不足"},
      {"rows claimed far beyond the data", dib(100000, 100000, 32, std::string(64, '\0')),
       "DIB 像素数据不足"},
      {"no columns but a huge height", dib(0, 0x6d000000, 32, std::string(8, '\0')),
       "DIB 尺寸无效"},
      {"no rows", dib(4, 0, 24, std::string(8, '\0')), "DIB 尺寸无效"},
      {"more pixels than the history keeps", dib(10000, 5001, 24, std::string(150'030'000, '\0')),
       "图片过大（10000×5001 像素，超过 5000 万像素的上限）"},
  };
  for (const auto& c : cases) {
    auto png = formats::dib_to_png(c.bytes);
    ASSERT_FALSE(png) << c.what;
    EXPECT_EQ(png.error(), c.error) << c.what;
  }
  // The first header field is the header's own size; 200 reaches past the end of this small
  // buffer.
  std::string over = dib(1, 1, 24, "abcd");
  put32(over, 0, 200);
  EXPECT_EQ(formats::dib_to_png(over).error(), "DIB 头越界");
  // The last row needs only its pixels, not its padding.
  EXPECT_TRUE(formats::dib_to_png(dib(2, 2, 24, kRows24.substr(0, 14))));
}

TEST(ClipFormats, TargetsByName) {
  // The mixed-case rows show that case is ignored in html, rtf and bmp names, and x-HTML-thing
  // that html also counts inside a longer name. The Dropped names are selection protocol requests
  // and carry no content.
  const struct {
    std::string_view target;
    TargetKind kind;
  } cases[] = {
      {"TARGETS", TargetKind::Dropped},
      {"TIMESTAMP", TargetKind::Dropped},
      {"MULTIPLE", TargetKind::Dropped},
      {"SAVE_TARGETS", TargetKind::Dropped},
      {"DELETE", TargetKind::Dropped},
      {"INSERT_PROPERTY", TargetKind::Dropped},
      {"UTF8_STRING", TargetKind::Utf8Text},
      {"text/plain;charset=utf-8", TargetKind::Utf8Text},
      {"text/plain", TargetKind::Utf8Text},
      {"TEXT", TargetKind::Utf8Text},
      {"COMPOUND_TEXT", TargetKind::Utf8Text},
      {"STRING", TargetKind::Latin1Text},
      {"text/html", TargetKind::RawText},
      {"text/RTF", TargetKind::RawText},
      {"application/x-HTML-thing", TargetKind::RawText},
      {"image/png", TargetKind::Png},
      {"image/bmp", TargetKind::Bmp},
      {"image/x-MS-bmp", TargetKind::Bmp},
      {"image/x-bmp", TargetKind::Bmp},
      {"text/uri-list", TargetKind::FileList},
      {"x-special/gnome-copied-files", TargetKind::FileList},
      {"image/jpeg", TargetKind::Binary},
      {"chromium/x-source-url", TargetKind::Binary},
  };
  for (const auto& c : cases) EXPECT_EQ(formats::classify(c.target), c.kind) << c.target;
}

TEST(ClipFormats, FileListsBecomeLinesOfPaths) {
  // A leading copy or cut line and # comments vanish, and the final line break adds no empty line.
  // File addresses are percent-decoded to paths only when the host is empty or localhost; other
  // addresses pass through unchanged.
  const struct {
    std::string_view list, text;
  } cases[] = {
      {"file:///home/u/a%20b.txt\r\nfile:///tmp/c\r\n", "/home/u/a b.txt\n/tmp/c"},
      {"# comment\r\nhttps://example.com/x\r\n", "https://example.com/x"},
      {"copy\nfile:///a\nfile://localhost/b", "/a\n/b"},
      {"cut\nfile:///%E4%B8%AD", "/中"},
      {"file://otherhost/x", "file://otherhost/x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(formats::file_list_text(c.list), c.text) << c.list;
}

TEST(ClipFormats, RawFormatsFromTargets) {
  const std::string picture = *formats::dib_to_png(dib(2, 2, 24, kRows24));
  // Nine targets give seven results in the same order: TARGETS is dropped and the undelivered
  // text/html is left out, so raw[0] is UTF8_STRING and raw[2] the first PNG.
  std::vector<formats::TargetData> targets = {
      {"TARGETS", std::string("x")},
      {"UTF8_STRING", std::string("h\xffi")},
      {"STRING", std::string("caf\xe9")},
      {"text/html", std::nullopt},  // not delivered: left out
      {"image/png", picture},
      {"image/png", std::string("not a png")},
      {"image/bmp", bmp_file(dib(2, 2, 24, kRows24))},
      {"image/x-bmp", std::string("XX not a bmp")},
      {"application/x-thing", std::nullopt},
  };
  auto raw = formats::raw_formats(targets);
  ASSERT_EQ(raw.size(), 7u);
  // ff is not valid UTF-8 and becomes U+FFFD; in the next line the Latin-1 byte e9 becomes the two
  // bytes c3 a9.
  EXPECT_EQ(raw[0].text, "h\xef\xbf\xbdi");
  EXPECT_EQ(raw[1].text, "caf\xc3\xa9");
  EXPECT_EQ(raw[2].kind, RawFormat::Kind::Image);
  // A picture target whose bytes do not decode is kept as Binary with its length, here 9, rather
  // than lost.
  EXPECT_EQ(raw[3].kind, RawFormat::Kind::Binary);
  EXPECT_EQ(raw[3].size, 9);
  EXPECT_EQ(raw[4].kind, RawFormat::Kind::Image);
  EXPECT_EQ(raw[5].kind, RawFormat::Kind::Binary);
  // An undelivered binary target stays in the list with size 0, unlike the text one.
  EXPECT_EQ(raw[6].size, 0);
  auto records = formats::to_clip_formats(raw);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->formats[4].image_width, 2u);
  EXPECT_EQ(records->formats[4].category, "image");
  EXPECT_EQ(json::to_string(json::Value(records->formats[0].name)), R"("UTF8_STRING")");
  // Built by hand, since raw_formats turned the undecodable PNG above into Binary. An Image that
  // does not decode fails the call instead of being skipped.
  RawFormat broken;
  broken.kind = RawFormat::Kind::Image;
  broken.png = "junk";
  EXPECT_TRUE(formats::to_clip_formats({broken}).error().starts_with("剪贴板图片解码失败: "));
}

TEST(ClipPlatform, PicturesGoOutAsPngAndBitmapV5) {
  const std::string picture = *formats::dib_to_png(dib(2, 2, 24, kRows24));
  const std::string bmp = platform::bmp_v5_of_png(picture);
  // File header, V5 header and 2×2 pixels of 4 bytes make 154, or 0x9a in the size field below.
  // Pixels begin at 14 + 124 = 138.
  ASSERT_EQ(bmp.size(), 14u + 124u + 16u);
  EXPECT_EQ(bmp.substr(0, 2), "BM");
  // Bottom row first, blue green red alpha: the bottom row is red, green.
  EXPECT_EQ(bmp.substr(138, 8), std::string("\x00\x00\xff\xff\x00\xff\x00\xff", 8));
  EXPECT_EQ(bmp.substr(2, 4), std::string("\x9a\x00\x00\x00", 4));  // the file's size
  // The signature is right but the rest is junk; failure shows as an empty string, not as an error
  // value.
  EXPECT_EQ(platform::bmp_v5_of_png("\x89PNG\r\n\x1a\n broken"), "");
}

// ---- The history store ----------------------------------------------------------------------

// The clipboard history's file and its place in the state.
struct ClipboardFile {
  static constexpr std::string_view kFolder = "kes-clip";
  static constexpr std::string_view kFile = "clipboard.db";
  static constexpr bool kOpenAtStart = true;
  static Result<db::Connection> open_file(const fs::path& file) { return store::open_file(file); }
  // Hands out the state's own guard by reference, so the fixture and the store calls work on the
  // same slot. An empty optional means that the database is not open.
  static Guarded<std::optional<db::Connection>>& slot(ClipboardState& state) {
    return state.clipboard_db;
  }
};

class ClipboardTest : public test::StoreFixture<ClipboardState, ClipboardFile> {
 protected:
  std::int64_t save_text(std::string_view text) {
    auto id =
        store::insert_item(*state_, {"text", "UTF8_STRING", std::string(text), {}, {}, {}, {}});
    EXPECT_TRUE(id) << id.error();
    return id ? *id : 0;
  }
};

TEST_F(ClipboardTest, PagesCountSeparatelyAndServePageZeroAsOne) {
  // On an empty store, page 0 must be answered exactly like page 1, not refused.
  for (std::uint32_t p : {0u, 1u}) {
    auto empty = store::list_page(*state_, p);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->items.empty());
    EXPECT_EQ(empty->total, 0);
    EXPECT_EQ(empty->page, 1u);
    EXPECT_EQ(empty->page_size, 20u);
  }
  // Items come back newest first: page 1 holds 45 to 26, page 2 holds 25 to 6 and page 3 the last
  // five. Page 4 lies past the end and is an empty success that still reports the total.
  for (int i = 1; i <= 45; ++i) save_text("item " + std::to_string(i));
  const struct {
    std::uint32_t page;
    std::size_t items;
    const char* first;
  } cases[] = {{1, 20, "item 45"}, {2, 20, "item 25"}, {3, 5, "item 5"}, {4, 0, nullptr}};
  for (const auto& c : cases) {
    auto page = store::list_page(*state_, c.page);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->items.size(), c.items) << c.page;
    EXPECT_EQ(page->total, 45);
    EXPECT_EQ(page->page, c.page);
    // Page 4 has no first item, and front() on an empty vector is undefined.
    if (c.first) {
      EXPECT_EQ(page->items.front().text_content, c.first);
    }
  }
}

TEST_F(ClipboardTest, GuardTexts) {
  // The slot is emptied while the guard still works; the throw further down then spoils the guard
  // itself.
  ASSERT_TRUE(state_->clipboard_db.with([](std::optional<db::Connection>& slot) { slot.reset(); }));
  EXPECT_EQ(store::list_page(*state_, 1).error(), "剪贴板数据库未初始化");
  try {
    (void)state_->clipboard_db.with([](std::optional<db::Connection>&) { throw 1; });
  } catch (int) {
  }
  // The slot is still empty here, so the lock's failure is reported ahead of the missing database.
  EXPECT_EQ(store::delete_item(*state_, 1).error(), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace kes::mod_clipboard
