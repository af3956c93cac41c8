#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "util/atomic_file.h"
#include "util/base64.h"
#include "util/guarded.h"
#include "util/result.h"

namespace kes {
namespace {

TEST(Base64, EncodesWithPadding) {
  const struct {
    std::string_view plain, encoded;
  } cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string_view("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64::encode(c.plain), c.encoded);
    auto back = base64::decode(c.encoded);
    ASSERT_TRUE(back) << c.encoded;
    EXPECT_EQ(std::string(back->begin(), back->end()), c.plain);
  }
}

TEST(Base64, RefusesNonCanonicalInput) {
  for (std::string_view bad :
       {"Zg", "Zg=", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", "Z===", "Zg==Zg==", "Zm-v", "=Zm9"}) {
    EXPECT_FALSE(base64::decode(bad)) << bad;
  }
}

TEST(Guarded, ExceptionWhileLockedPoisonsTheField) {
  Guarded<int> field(5);
  EXPECT_EQ(*field.with([](int& v) { return v + 1; }), 6);
  try {
    auto held = field.lock();
    **held = 7;
    throw std::runtime_error("task failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(field.poisoned());
  auto again = field.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
}

TEST(Guarded, SerializesWriters) {
  Guarded<long> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) (void)counter.with([](long& v) { ++v; });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(*counter.with([](long& v) { return v; }), 80000);
}

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kes-util-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(AtomicFile, ReplacesContentAndLeavesNoTemporaryFile) {
  const auto target = dir_ / "settings.json";
  ASSERT_TRUE(write_file_atomic(target, "old"));
  ASSERT_TRUE(write_file_atomic(target, "new content"));
  EXPECT_EQ(*read_file(target), "new content");
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(AtomicFile, MissingFolderIsAnErrorNamingThePath) {
  auto r = write_file_atomic(dir_ / "absent" / "x.json", "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("absent"), std::string::npos);
  EXPECT_FALSE(read_file(dir_ / "nope"));
}

}  // namespace
}  // namespace kes
