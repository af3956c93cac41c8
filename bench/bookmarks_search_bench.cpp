// Timing program behind bench/bookmarks_search.sh: opens a bookmarks.db with the store (which
// makes any missing index) and times bookmark_search's page as the manager asks for it.
//   bookmarks_search_bench open FILE                          prints "<seconds>"
//   bookmarks_search_bench search FILE RUNS LIMIT KEYWORD...  prints "<keyword> <p50 ms> <hits>"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "mod_bookmarks/store.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace store = kes::mod_bookmarks::store;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: bookmarks_search_bench open|search FILE [RUNS LIMIT KEYWORD...]\n");
    return 2;
  }
  const std::string mode = argv[1];
  auto state = kes::app::AppState::create();
  const auto opening = Clock::now();
  auto conn = store::open_file(argv[2]);
  if (!conn) {
    std::fprintf(stderr, "bookmarks_search_bench: %s\n", conn.error().c_str());
    return 1;
  }
  (void)state->bookmarks_db.with(
      [&](std::optional<kes::db::Connection>& slot) { slot = std::move(*conn); });
  if (mode == "open") {
    std::printf("%.3f\n", ms_since(opening) / 1000.0);
    return 0;
  }
  if (mode != "search" || argc < 6) return 2;
  const int runs = std::atoi(argv[3]);
  const std::int64_t limit = std::atoll(argv[4]);
  for (int k = 5; k < argc; ++k) {
    std::vector<double> times;
    std::size_t hits = 0;
    for (int run = 0; run < runs; ++run) {
      const auto start = Clock::now();
      auto found = store::search(*state, argv[k], {0, limit});
      times.push_back(ms_since(start));
      if (!found) {
        std::fprintf(stderr, "bookmarks_search_bench: %s\n", found.error().c_str());
        return 1;
      }
      hits = found->size();
    }
    std::sort(times.begin(), times.end());
    std::printf("%s %.2f %zu\n", argv[k], times[times.size() / 2], hits);
  }
  return 0;
}
