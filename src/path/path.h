// Turns the path part of a file: address (scheme taken off, a slash put before a drive letter)
// into a Windows path. A pure text function: Windows forms in, Windows form out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kes::path {

// Backslashes become separators, %XX is decoded (invalid UTF-8 becomes U+FFFD), then: a UNC path
// (two leading slashes) keeps every separator; a drive path loses trailing separators ("C:" gives
// "C:\"); a relative path loses trailing separators; a rooted path without drive, an empty text or
// one holding NUL gives none.
std::optional<std::string> normalize(std::string_view text);

}  // namespace kes::path
