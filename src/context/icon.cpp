// The 16 x 16 window icon, drawn here as a character map and turned into RGBA pixels while the
// program compiles, so the record points at bytes in the program image and nothing is copied.
#include <array>
#include <cstdint>
#include <string_view>

#include "context/context.h"

namespace kes::context {
namespace {

constexpr int kSide = 16;

// '.' transparent, '#' the rufous ground, 'W' the letter.
constexpr std::array<std::string_view, kSide> kArt = {
    "..############..",  //
    ".##############.",  //
    "###WW#####WW####",  //
    "###WW####WW#####",  //
    "###WW###WW######",  //
    "###WW##WW#######",  //
    "###WW#WW########",  //
    "###WWWW#########",  //
    "###WWWW#########",  //
    "###WW#WW########",  //
    "###WW##WW#######",  //
    "###WW###WW######",  //
    "###WW####WW#####",  //
    "###WW#####WW####",  //
    ".##############.",  //
    "..############..",  //
};

constexpr std::array<std::uint8_t, kSide * kSide * 4> make_pixels() {
  std::array<std::uint8_t, kSide * kSide * 4> out{};
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      std::array<std::uint8_t, 4> rgba{0, 0, 0, 0};
      if (kArt[y][x] == '#') rgba = {0xC8, 0x5A, 0x28, 0xFF};
      if (kArt[y][x] == 'W') rgba = {0xFF, 0xF6, 0xEC, 0xFF};
      for (int c = 0; c < 4; ++c) out[(y * kSide + x) * 4 + c] = rgba[c];
    }
  }
  return out;
}

constexpr auto kPixels = make_pixels();
static_assert(kPixels.size() == 1024);

}  // namespace

IconImage default_window_icon() {
  return IconImage{kPixels, kSide, kSide};
}

}  // namespace kes::context
