// The text and Markdown viewers' file read: the raw bytes of one local file, at most 2 MiB.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "records/files.h"
#include "util/result.h"

namespace kes::commands {

inline constexpr std::uint64_t kMaxTextFileBytes = 2 * 1024 * 1024;

// The file's path as given, its name and its bytes (links followed); "读取文件失败: {}",
// "目标不是文件" or "文件过大（{}），请在外部编辑器打开". A file over the limit is never opened.
Result<records::TextFileContent> read_text_file(std::string_view path);

// "文件过大（2.0MB），请在外部编辑器打开" for a size in bytes.
std::string too_large_text(std::uint64_t size);

}  // namespace kes::commands
