// The browser cache. Clearing it is not available on this platform; the command says so.
#pragma once

#include <string_view>

#include "util/result.h"

namespace kes::cache {

inline constexpr std::string_view kClearUnsupportedText =
    "清除缓存暂不支持当前平台（仅 macOS 已实现）";

// Body of the command clear_cache: always the error above; reads and changes nothing.
Result<void> clear_cache();

}  // namespace kes::cache
