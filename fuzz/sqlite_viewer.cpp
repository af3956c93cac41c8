// The database viewer on any file: its schema, keys, counts and pages of rows answer or fail, and
// the file it reads never changes, nor does anything appear beside it.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "handler_sqlite/handler_sqlite.h"

namespace fs = std::filesystem;
namespace viewer = kes::handler_sqlite;

namespace {

const fs::path& scratch() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("kes-fuzz-sqlite-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path file = scratch() / "viewed.db";
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // A hostile view or trigger is cut short well before the fuzzer's own time limit.
  const viewer::Limits limits{std::chrono::milliseconds(200)};
  const std::string path = file.string();
  if (auto tables = viewer::schema(path, limits)) {
    for (const auto& table : *tables) {
      (void)viewer::primary_key(path, table.name, limits);
      (void)viewer::count(path, table.name, limits);
      auto page = viewer::rows(path, table.name, 0, 20, std::nullopt, std::nullopt, limits);
      if (page && !page->columns.empty()) {
        (void)viewer::rows(path, table.name, 1, 5, page->columns.front().name, std::string("DESC"),
                           limits);
      }
    }
  }
  if (read_all(file) != bytes) std::abort();
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(scratch())) {
    (void)e;
    ++entries;
  }
  if (entries != 1) std::abort();  // no journal, WAL or shared-memory file beside it
  return 0;
}
