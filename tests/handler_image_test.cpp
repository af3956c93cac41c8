/*
 * Checks which paths the image handler accepts, the internal URL it forms, the orientation read
 * from picture bytes, the turning of pixels, and the data URLs made for Markdown pictures. The
 * picture files are assembled in memory: one helper builds an EXIF block in either byte order, and
 * three others wrap that block as JPEG, WebP or PNG, so a failure in just one format points at its
 * container parsing. Only the Markdown test touches the disk, in a temp folder named after the
 * process id.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "handler_image/handler_image.h"
#include "handler_image/orientation.h"
#include "json/json.h"
#include "settings/state.h"

namespace {

using namespace kes;

TEST(HandlerImage, TheSwitchAndTheFormatList) {
  struct Case {
    json::Object settings;
    std::string path;
    bool accepted;
  };
  // The cases pin the rules: the string "true" switches the handler on but "yes" does not, and a
  // configured format list replaces the default one, so "bmp" alone refuses png and an empty list
  // refuses the png too. " bmp\tTIFF " shows that spaces and tabs around entries are tolerated.
  const std::vector<Case> cases = {
      {{}, "/a/b.png", false},  // off while the key is absent
      {{{"dogfood.image.enable", json::Value(false)}}, "/a/b.png", false},
      {{{"dogfood.image.enable", json::Value("false")}}, "/a/b.png", false},
      {{{"dogfood.image.enable", json::Value("yes")}}, "/a/b.png", false},
      {{{"dogfood.image.enable", json::Value(true)}}, "/a/b.png", true},
      {{{"dogfood.image.enable", json::Value("true")}}, "/a/B.JPG", true},
      {{{"dogfood.image.enable", json::Value(true)}}, "/a/b.webp", true},
      {{{"dogfood.image.enable", json::Value(true)}}, "/a/b.bmp", false},
      {{{"dogfood.image.enable", json::Value(true)}}, "/a/bpng", false},
      {{{"dogfood.image.enable", json::Value(true)},
        {"dogfood.image.formats", json::Value(" bmp\tTIFF ")}},
       "/a/b.bmp",
       true},
      {{{"dogfood.image.enable", json::Value(true)}, {"dogfood.image.formats", json::Value("bmp")}},
       "/a/b.png",
       false},
      {{{"dogfood.image.enable", json::Value(true)}, {"dogfood.image.formats", json::Value("")}},
       "/a/b.png",
       false},
  };
  // A new state for each case keeps settings from leaking into the next one.
  for (const auto& c : cases) {
    auto state = std::make_unique<settings::SettingsState>();
    ASSERT_TRUE(state->settings.with([&](json::Value& v) { v = json::Value(c.settings); }));
    EXPECT_EQ(handler_image::accepts_path(*state, c.path), c.accepted)
        << c.path << " " << json::to_string(json::Value(c.settings));
  }
}

TEST(HandlerImage, InternalUrl) {
  EXPECT_EQ(handler_image::internal_url("/a b/c.png"), "internal:image/a b/c.png");
}

// ---- EXIF orientation ----

std::string le16(unsigned v) {
  // The brace list yields two characters even when one is zero; 0x0112 becomes 12 01 here and 01
  // 12 in be16.
  return {char(v & 0xFF), char(v >> 8)};
}
std::string be16(unsigned v) {
  return {char(v >> 8), char(v & 0xFF)};
}
std::string le32s(std::uint32_t v) {
  return le16(v & 0xFFFF) + le16(v >> 16);
}
std::string be32s(std::uint32_t v) {
  return be16(v >> 16) + be16(v & 0xFFFF);
}

// A TIFF block whose first IFD holds an unrelated tag and then Orientation.
std::string tiff(int orientation, bool big_endian) {
  auto u16 = big_endian ? be16 : le16;
  auto u32 = big_endian ? be32s : le32s;
  std::string out = big_endian ? "MM" : "II";
  // The 8 is the offset of the first IFD, directly after this 8-byte header; the 2 is its entry
  // count.
  out += u16(42) + u32(8) + u16(2);
  out += u16(0x010F) + u16(2) + u32(4) + std::string("Cam\0", 4);  // Make
  // A SHORT fills only the first two bytes of the four-byte value field in both byte orders, so
  // the padding must follow it.
  out += u16(0x0112) + u16(3) + u32(1) + u16(orientation) + u16(0);
  return out + u32(0);
}

std::string jpeg_with(int o, bool big_endian) {
  const std::string app1 = "Exif" + std::string(2, '\0') + tiff(o, big_endian);
  // JPEG lengths are big-endian whatever the EXIF order and count their own two bytes: 14 bytes of
  // JFIF data give 16. This segment makes the reader step over one before reaching EXIF.
  return "\xFF\xD8\xFF\xE0" + be16(16) + std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14) + "\xFF\xE1" +
         be16(app1.size() + 2) + app1 + "\xFF\xDA" + be16(2) + "data";
}
std::string webp_with(int o, bool big_endian) {
  std::string vp8x = "VP8X" + le32s(10) + std::string("\x08\0\0\0", 4) + std::string(6, '\0');
  const std::string block = tiff(o, big_endian);
  std::string exif = "EXIF" + le32s(block.size()) + block;
  if (block.size() % 2) exif += '\0';
  // VP8L declares 5 bytes but carries 6, since RIFF pads odd chunks; a reader that skips only 5
  // misses the EXIF chunk.
  const std::string body =
      "WEBP" + vp8x + "VP8L" + le32s(5) + std::string("\x2f\0\0\0\0\0", 6) + exif;
  return "RIFF" + le32s(body.size()) + body;
}
std::string png_with(int o, bool big_endian) {
  auto chunk = [](const std::string& type, const std::string& data) {
    // The length covers the data alone, and "crc!" merely fills the four checksum bytes.
    return be32s(data.size()) + type + data + "crc!";
  };
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", std::string(13, '\1')) +
         chunk("eXIf", tiff(o, big_endian)) + chunk("IDAT", "pixels") + chunk("IEND", "");
}

TEST(PictureOrientation, ReadFromJpegWebpAndPngInEitherByteOrder) {
  for (int o = 1; o <= 8; ++o) {
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::to_string(o) + (big ? " MM" : " II"));
      EXPECT_EQ(handler_image::exif_orientation(jpeg_with(o, big)), o);
      EXPECT_EQ(handler_image::exif_orientation(webp_with(o, big)), o);
      EXPECT_EQ(handler_image::exif_orientation(png_with(o, big)), o);
    }
  }
  // No tag, a value out of range, an eXIf after the image data, and cut files read as upright.
  EXPECT_EQ(handler_image::exif_orientation("\xFF\xD8\xFF\xDA"), 1);
  EXPECT_EQ(handler_image::exif_orientation(jpeg_with(9, false)), 1);
  std::string late = png_with(6, false);
  const std::string idat = be32s(6) + "IDAT" + "pixels" + "crc!";
  late.erase(late.find(idat), idat.size());
  // Offset 33 is the end of IHDR: 8 signature bytes plus a chunk of 4 + 4 + 13 + 4.
  late.insert(33, idat);
  EXPECT_EQ(handler_image::exif_orientation(late), 1);
  const std::string whole = webp_with(6, false);
  // Only the upper bound is checked: the cut at 84 of 90 bytes already holds the value 6, though
  // the block is incomplete.
  for (std::size_t cut = 0; cut < whole.size(); cut += 7)
    EXPECT_LE(handler_image::exif_orientation(whole.substr(0, cut)), 8);
}

// Where two stored pixels land once upright, as the EXIF definitions put the stored 0th row and
// 0th column: stored (0,0) and (1,0) of a 3 x 2 picture.
TEST(PictureOrientation, TurnsStoredPixelsUpright) {
  struct Case {
    int orientation;
    std::uint32_t w, h;  // upright size
    std::uint32_t first_x, first_y, second_x, second_y;
  };
  // Orientations 5 to 8 swap width and height. For 6, stored (0,0) lands at (1,0), so 'a' is
  // expected at byte (0 * 2 + 1) * 4 = 4.
  const std::vector<Case> cases = {
      {1, 3, 2, 0, 0, 1, 0}, {2, 3, 2, 2, 0, 1, 0}, {3, 3, 2, 2, 1, 1, 1}, {4, 3, 2, 0, 1, 1, 1},
      {5, 2, 3, 0, 0, 0, 1}, {6, 2, 3, 1, 0, 1, 1}, {7, 2, 3, 1, 2, 1, 1}, {8, 2, 3, 0, 2, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.orientation);
    std::uint32_t w = 3, h = 2;
    std::string rgba;
    // The first byte of each pixel is its letter in row order, so 'a' is stored (0,0) and 'b' is
    // (1,0).
    for (int i = 0; i < 6; ++i) rgba += std::string{char('a' + i), 0, 0, char(0xFF)};
    handler_image::apply_orientation(c.orientation, w, h, rgba);
    ASSERT_EQ(w, c.w);
    ASSERT_EQ(h, c.h);
    ASSERT_EQ(rgba.size(), 24u);
    EXPECT_EQ(rgba[(c.first_y * w + c.first_x) * 4], 'a');
    EXPECT_EQ(rgba[(c.second_y * w + c.second_x) * 4], 'b');
  }
}

// ---- Markdown pictures ----

TEST(MarkdownPictures, OnlyTheFileFolderAndBelowNeverOutsideOrTheNetwork) {
  namespace fs = std::filesystem;
  const fs::path root =
      fs::temp_directory_path() / ("kes-md-pictures-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "doc" / "shots");
  fs::create_directories(root / "outside");
  auto put = [](const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  };
  put(root / "doc" / "README.md", "# r");
  put(root / "doc" / "cat.png", "abc");
  put(root / "doc" / "shots" / "one two.png", "abc");
  put(root / "outside" / "secret.png", "abc");
  fs::create_symlink(root / "outside" / "secret.png", root / "doc" / "link.png");
  fs::create_symlink(root / "outside", root / "doc" / "out");
  const std::string md = (root / "doc" / "README.md").string();
  // YWJj is base64 for "abc"; those bytes are no real PNG, so the type cannot come from the
  // content.
  const std::string picture = "data:image/png;base64,YWJj";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"cat.png", picture},
      {"./cat.png?raw=1#top", picture},
      {"shots/one%20two.png", picture},
      {"shots/../cat.png", picture},
      {"../outside/secret.png", std::nullopt},
      {"link.png", std::nullopt},  // a link out of the folder
      {"out/secret.png", std::nullopt},
      {(root / "doc" / "cat.png").string(), std::nullopt},  // absolute
      {"file:///" + (root / "doc" / "cat.png").string(), std::nullopt},
      {"https://example.com/cat.png", std::nullopt},
      {"//example.com/cat.png", std::nullopt},
      {"missing.png", std::nullopt},
      {"shots", std::nullopt},
      {"README.md", std::nullopt},  // not a picture
  };
  for (const auto& [src, want] : cases) EXPECT_EQ(handler_image::md_picture(md, src), want) << src;
  fs::remove_all(root);
}

}  // namespace
