// 7z archives: extraction (our own reader, with libarchive decoding PPMd inside its chain and
// reading what our header reader does not make out; a coder neither reads is refused by name) and
// compression (our own writer: LZMA2, behind AES-256 with a password, the header encrypted too),
// under the shared safety rules.
#pragma once

#include <optional>
#include <string>

#include "archive/safety.h"
#include "archive/sevenz_container.h"
#include "records/files.h"
#include "util/result.h"

namespace kes::archive {

Result<records::ArchiveResult> extract_7z(const std::string& archive_path,
                                          const std::string& dest_dir,
                                          const std::optional<std::string>& password,
                                          const Limits& limits = {});
Result<records::ArchiveResult> compress_7z(const std::string& src, const std::string& dest_dir,
                                           const std::optional<std::string>& password);

// One entry of an extraction: anti-items are passed over, the entry count is enforced, and the
// entry is written by extract_entry.
Result<void> extract_7z_entry(ExtractTally& tally, const std::filesystem::path& dest_dir,
                              const sevenz::Entry& entry, const ContentReader& content,
                              const Limits& limits);

// The reply text for a reader failure.
std::string text_of_7z_error(const sevenz::Error& error);

// The 7z writer's member of the source walk, over an open archive file.
Result<std::unique_ptr<ArchiveWriter>> add_tree_7z(int fd);

}  // namespace kes::archive
