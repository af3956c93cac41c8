/*
 * Checks that clearing the cache fails with the same fixed text on a repeated call.
 */
#include <gtest/gtest.h>

#include "cache/cache.h"

namespace kes {
namespace {

TEST(ClearCache, AlwaysRepliesTheFixedText) {
  for (int i = 0; i < 2; ++i) {
    auto reply = cache::clear_cache();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "清除缓存暂不支持当前平台（仅 macOS 已实现）");
  }
}

}  // namespace
}  // namespace kes
