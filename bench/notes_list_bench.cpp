// Timing program behind bench/notes_list.sh: opens a notes.db with the store (which
// makes any missing index) and times note_list's first page (20 notes and the probe row).
//   notes_list_bench open FILE                          prints "<seconds>"
//   notes_list_bench list FILE RUNS KEYWORD...  prints "<keyword> <p50 ms> <hits>"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "mod_notes/store.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace store = kes::mod_notes::store;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: notes_list_bench open|list FILE [RUNS KEYWORD...]\n");
    return 2;
  }
  const std::string mode = argv[1];
  auto state = kes::app::AppState::create();
  const auto opening = Clock::now();
  auto conn = store::open_file(argv[2]);
  if (!conn) {
    std::fprintf(stderr, "notes_list_bench: %s\n", conn.error().c_str());
    return 1;
  }
  (void)state->notes_db.with(
      [&](std::optional<kes::db::Connection>& slot) { slot = std::move(*conn); });
  if (mode == "open") {
    std::printf("%.3f\n", ms_since(opening) / 1000.0);
    return 0;
  }
  if (mode != "list" || argc < 5) return 2;
  const int runs = std::atoi(argv[3]);
  for (int k = 4; k < argc; ++k) {
    std::vector<double> times;
    std::size_t hits = 0;
    for (int run = 0; run < runs; ++run) {
      const auto start = Clock::now();
      auto found = store::list(*state, 0, std::string(argv[k]));
      times.push_back(ms_since(start));
      if (!found) {
        std::fprintf(stderr, "notes_list_bench: %s\n", found.error().c_str());
        return 1;
      }
      hits = found->items.size();
    }
    std::sort(times.begin(), times.end());
    std::printf("%s %.2f %zu\n", argv[k][0] ? argv[k] : "-", times[times.size() / 2], hits);
  }
  return 0;
}
