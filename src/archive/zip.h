// Zip archives: extraction (traditional and WinZip AES passwords) and compression (Deflate level
// 6, no ZIP64, WinZip AES-256 for file entries with a password), under the shared safety rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "archive/safety.h"
#include "records/files.h"
#include "util/result.h"

namespace kes::archive {

Result<records::ArchiveResult> extract_zip(const std::string& zip_path, const std::string& dest_dir,
                                           const std::optional<std::string>& password,
                                           const Limits& limits = {});
Result<records::ArchiveResult> compress_zip(const std::string& src, const std::string& dest_dir,
                                            const std::optional<std::string>& password);

// The zip writer's member of the source walk, over an open archive file.
Result<std::unique_ptr<ArchiveWriter>> add_tree_zip(int fd);

// An entry name as stored: UTF-8 when the bytes are valid UTF-8, else read as code page 437.
std::string decode_zip_name(std::string_view raw);

}  // namespace kes::archive
