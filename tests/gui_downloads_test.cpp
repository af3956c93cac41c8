// Downloads under a real X server: an address that serves a file, and the downloads popup.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "json/json.h"
#include "platform/shell.h"
#include "support/gui_fixture.h"

using namespace kes::test::gui;

namespace {

// The first item of downloads.json that has finished (its success recorded), or none.
std::optional<kes::json::Value> finished_download(const fs::path& list) {
  auto parsed = kes::json::parse(read_text(list));
  const kes::json::Value* items = parsed ? parsed->find("items") : nullptr;
  if (!items || !items->is_array()) return std::nullopt;
  for (const auto& item : items->as_array()) {
    const auto* success = item.find("success");
    if (success && success->is_bool()) return item;
  }
  return std::nullopt;
}

}  // namespace

TEST_F(GuiTest, AnAddressServingAFileDownloadsItAndShowsTheDownloadsPopup) {
  std::string bytes;
  for (unsigned i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>(i * 7919u % 251));
  PageServer server(std::map<std::string, std::string>{{"/data.bin", bytes}});
  Child app = spawn({kProgram.string(), server.url("/data.bin")}, env(), dir_ / "app.log");
  ASSERT_GT(app.pid, 0);
  const fs::path saved = home_ / "Downloads/data.bin";
  const fs::path list = home_ / ".local/share/com.kesoft.kes/1/user/downloads.json";
  // The finished item: success and size recorded once the file is complete.
  std::optional<kes::json::Value> item;
  poll_until([&] { return (item = finished_download(list)).has_value(); }, kPatience);
  ASSERT_TRUE(item) << "no finished item in downloads.json: " << read_text(list);
  EXPECT_TRUE(item->find("success")->as_bool());
  const auto* size = item->find("size");
  ASSERT_TRUE(size && size->is_u64()) << kes::json::to_string(*item);
  EXPECT_EQ(size->as_u64(), bytes.size());
  EXPECT_TRUE(read_text(saved) == bytes) << "the saved file differs from the served one";

  std::string popup = find_window("下载");
  ASSERT_FALSE(popup.empty()) << "no visible downloads window";
  std::string geometry = run_capture("DISPLAY=" + display_ + " xdotool getwindowgeometry " +
                                     popup.substr(0, popup.find('\n')));
  EXPECT_NE(geometry.find("Geometry: 384x320"), std::string::npos) << geometry;
  stop(app);
}

// A served file named with more bytes than a file name can take once the engine adds
// ".wkdownload" while it writes: the download still completes, under its name cut in the stem,
// and the downloads popup draws it completed with its size.
TEST_F(GuiTest, ADownloadWithA254ByteNameEndsCompletedWithItsSize) {
  const std::string served_name = std::string(250, 'a') + ".txt";
  const std::string saved_name = std::string(240, 'a') + ".txt";
  const std::string bytes(5000, 'x');
  PageServer server(std::map<std::string, std::string>{{"/long", bytes}});
  server.attach("/long", served_name);
  const fs::path list = home_ / ".local/share/com.kesoft.kes/1/user/downloads.json";
  std::string drawn;
  std::optional<kes::json::Value> item;
  int code = run_program(
      [&](kes::platform::Shell& s) {
        const std::string popup = wait_for_window_labelled(s, "popup-downloads");
        if (popup.empty()) return ADD_FAILURE() << "no downloads popup";
        auto row = wait_until(s, popup,
                              "const row = document.querySelector("
                              "'.download-row[data-state=completed] .download-size');"
                              "return row && [row.closest('.download-row')"
                              ".querySelector('.download-name').textContent,"
                              " row.textContent].join(' | ');");
        drawn = row ? *row : row.error();
        poll_until([&] { return (item = finished_download(list)).has_value(); }, kPatience);
      },
      {server.url("/long")});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(drawn, "\"" + saved_name + " | 4.9 KB\"");
  ASSERT_TRUE(item) << "no finished item in downloads.json: " << read_text(list);
  EXPECT_TRUE(item->find("success")->as_bool()) << kes::json::to_string(*item);
  const auto* size = item->find("size");
  ASSERT_TRUE(size && size->is_u64()) << kes::json::to_string(*item);
  EXPECT_EQ(size->as_u64(), bytes.size());
  std::vector<std::string> saved;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home_ / "Downloads", ec))
    saved.push_back(e.path().filename().string());
  ASSERT_EQ(saved, std::vector<std::string>{saved_name});
  EXPECT_LE(saved_name.size() + std::string_view(".wkdownload").size(), 255u);
  EXPECT_TRUE(read_text(home_ / "Downloads" / saved_name) == bytes);
}
