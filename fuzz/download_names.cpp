// Download names: whatever the server suggests, the name joins its folder as one component that,
// numbered or not and with the engine's ".wkdownload" after it, fits a file name.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mod_downloads/requests.h"
#include "util/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string safe = kes::mod_downloads::requests::safe_download_name(text);
  if (safe.empty() || safe.size() > kes::mod_downloads::requests::kMaxDownloadNameBytes)
    std::abort();
  if (safe.find('/') != std::string::npos || safe.find('\0') != std::string::npos) std::abort();
  if (safe.front() == '.' || safe.front() == ' ') std::abort();
  const bool was_utf8 = !kes::first_utf8_fault(text).has_value();
  if (was_utf8 && kes::first_utf8_fault(safe).has_value()) std::abort();
  // The first few names taken, so that the numbered forms are made too.
  int asked = 0;
  auto path = kes::mod_downloads::requests::unique_file_path(
      "/d", safe, [&](const std::filesystem::path&) { return ++asked <= 3; });
  if (!path) std::abort();
  const std::string name = path->filename().string();
  if (name.size() > kes::mod_downloads::requests::kMaxDownloadNameBytes ||
      path->parent_path() != "/d")
    std::abort();
  if (was_utf8 && kes::first_utf8_fault(name).has_value()) std::abort();
  return 0;
}
