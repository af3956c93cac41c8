// The shared frame of the archive extraction targets: the input becomes an archive file in a
// scratch folder of the process, is extracted into a folder below it, with a password and
// without, and nothing may appear beside that folder or as a link inside it.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "archive/safety.h"

namespace kes::fuzz {

template <class Extract>
int extract_in_scratch(const std::uint8_t* data, std::size_t size, const char* suffix,
                       Extract extract) {
  namespace fs = std::filesystem;
  static const fs::path scratch =
      fs::temp_directory_path() / ("kes-fuzz-archive-" + std::to_string(::getpid()));
  const fs::path sandbox = scratch / "sandbox";
  const fs::path archive = scratch / (std::string("input") + suffix);
  fs::remove_all(sandbox);
  fs::create_directories(sandbox / "out");
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // Small limits keep each run quick; the limit checks themselves are part of the target.
  const archive::Limits limits{200, 1 << 20};
  for (const auto& password : {std::optional<std::string>(), std::optional<std::string>("pw")}) {
    (void)extract(archive.string(), (sandbox / "out").string(), password, limits);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(sandbox, ec))
      if (e.path().filename() != "out") std::abort();
    for (auto it = fs::recursive_directory_iterator(sandbox / "out", ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec || it->is_symlink()) std::abort();
    }
    if (fs::exists(scratch / "evil") || fs::exists(fs::temp_directory_path() / "evil"))
      std::abort();
  }
  return 0;
}

}  // namespace kes::fuzz
