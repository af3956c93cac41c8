#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app_state.h"
#include "handler_image/handler_image.h"
#include "json/json.h"

namespace {

using namespace kes;

TEST(HandlerImage, TheSwitchAndTheFormatList) {
  struct Case {
    json::Object settings;
    std::string path;
    bool accepted;
  };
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
  for (const auto& c : cases) {
    auto state = app::AppState::create();
    ASSERT_TRUE(state->settings.with([&](json::Value& v) { v = json::Value(c.settings); }));
    EXPECT_EQ(handler_image::accepts_path(*state, c.path), c.accepted)
        << c.path << " " << json::to_string(json::Value(c.settings));
  }
}

TEST(HandlerImage, InternalUrl) {
  EXPECT_EQ(handler_image::internal_url("/a b/c.png"), "internal:image/a b/c.png");
}

}  // namespace
