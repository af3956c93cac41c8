#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "events/events.h"
#include "json/json.h"
#include "webview/webview.h"

namespace kes::webview {
namespace {

struct Recorded {
  std::string name, target, payload;
};

class WebviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = events::set_sink(
        [this](std::string_view name, const events::Target& target, std::string_view payload_json) {
          recorded_.push_back({std::string(name), target.text(), std::string(payload_json)});
        });
  }
  void TearDown() override {
    events::set_sink(std::move(previous_));
    set_tab_window_finder(nullptr);
  }
  events::Sink previous_;
  std::vector<Recorded> recorded_;
};

TEST_F(WebviewTest, HrefHintGoesToTheTabsWindowOnly) {
  set_tab_window_finder([](std::string_view tab) -> std::optional<std::string> {
    if (tab == "tab-3") return "win-1";
    return std::nullopt;
  });
  report_href_hint("tab-3", "https://example.com/a?b");
  report_href_hint("tab-3", "");
  report_href_hint("tab-9", "https://example.com/");
  ASSERT_EQ(recorded_.size(), 2u);
  EXPECT_EQ(recorded_[0].name, "tab://href-hint");
  EXPECT_EQ(recorded_[0].target, "win-1");
  EXPECT_EQ(recorded_[0].payload, R"({"href":"https://example.com/a?b","id":"tab-3"})");
  EXPECT_EQ(recorded_[1].payload, R"({"href":"","id":"tab-3"})");
}

TEST_F(WebviewTest, WithoutATabModelReportsAreDropped) {
  report_href_hint("tab-1", "x");
  EXPECT_TRUE(recorded_.empty());
}

}  // namespace
}  // namespace kes::webview
