#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "json/json.h"
#include "sysinfo/sysinfo.h"

namespace kes {
namespace {

namespace fs = std::filesystem;

TEST(SysInfo, GigabyteText) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {8589934592ull, "8.0 GB"}, {17179869184ull, "16.0 GB"}, {1610612736ull, "1.5 GB"},
      {268435456ull, "0.2 GB"},  {805306368ull, "0.8 GB"},    {0, ""},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(sysinfo::format_gb(bytes), text) << bytes;
}

TEST(SysInfo, ReadersOfTheSystemFiles) {
  EXPECT_EQ(
      sysinfo::pretty_name("NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
      "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(sysinfo::pretty_name("PRETTY_NAME=Plain\n"), "Plain");
  EXPECT_EQ(sysinfo::pretty_name("NAME=x\n"), "");
  auto [physical, logical] =
      sysinfo::memory_texts("MemTotal:       16777216 kB\nMemFree: 1 kB\nSwapTotal:  8388608 kB\n");
  EXPECT_EQ(physical, "16.0 GB");
  EXPECT_EQ(logical, "24.0 GB");
  // Without swap the logical size is the physical one; an unreadable total leaves both empty.
  EXPECT_EQ(sysinfo::memory_texts("MemTotal: 1048576 kB\n").second, "1.0 GB");
  EXPECT_EQ(sysinfo::memory_texts("MemTotal: lots kB\n"), (std::pair<std::string, std::string>{}));
}

class SysInfoFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("kes-sysinfo-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "drm");
    write(root / "os-release", "PRETTY_NAME=\"Test OS 1\"\n");
    write(root / "meminfo", "MemTotal: 2097152 kB\nSwapTotal: 1048576 kB\n");
    card("card1", "i915", "0x8086", "0x46a6", "");
    card("card0", "amdgpu", "0x1002", "0x73bf", "17163091968");
    fs::create_directories(root / "drm" / "card0-DP-1");
    fs::create_directories(root / "drm" / "renderD128");
  }
  void TearDown() override { fs::remove_all(root); }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  void card(const std::string& name, const std::string& driver, const std::string& vendor,
            const std::string& device, const std::string& vram) {
    fs::path dev = root / "devices" / name;
    fs::create_directories(dev);
    fs::create_directories(root / "drivers" / driver);
    fs::create_symlink(root / "drivers" / driver, dev / "driver");
    write(dev / "vendor", vendor + "\n");
    write(dev / "device", device + "\n");
    if (!vram.empty()) write(dev / "mem_info_vram_total", vram + "\n");
    fs::create_directories(root / "drm" / name);
    fs::create_symlink(dev, root / "drm" / name / "device");
  }
  fs::path root;
};

TEST_F(SysInfoFiles, GatherReadsEverySource) {
  auto info =
      sysinfo::gather({root / "os-release", root / "meminfo", root / "drm"}, "WebKitGTK 2.1.0");
  EXPECT_EQ(info.os, "linux");
  EXPECT_EQ(info.os_version, "Test OS 1");
  EXPECT_FALSE(info.arch.empty());
  EXPECT_GT(info.cpu_cores, 0u);
  EXPECT_EQ(info.physical_memory, "2.0 GB");
  EXPECT_EQ(info.logical_memory, "3.0 GB");
  ASSERT_EQ(info.gpus.size(), 2u);
  EXPECT_EQ(info.gpus[0].name, "amdgpu [1002:73bf]");
  EXPECT_EQ(info.gpus[0].vram, "16.0 GB");
  EXPECT_EQ(info.gpus[1].name, "i915 [8086:46a6]");
  EXPECT_EQ(info.gpus[1].vram, "");
  EXPECT_EQ(info.webview, "WebKitGTK 2.1.0");
  // The keys in their declared order.
  std::string text = json::write(info);
  EXPECT_EQ(text.find("{\"os\":\"linux\",\"os_version\":"), 0u) << text;
}

TEST_F(SysInfoFiles, MissingSourcesLeaveFieldsEmpty) {
  auto info = sysinfo::gather({root / "none", root / "none", root / "none"}, "");
  EXPECT_EQ(info.os, "linux");
  EXPECT_EQ(info.os_version, "");
  EXPECT_EQ(info.physical_memory, "");
  EXPECT_EQ(info.logical_memory, "");
  EXPECT_TRUE(info.gpus.empty());
}

}  // namespace
}  // namespace kes
