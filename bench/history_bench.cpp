// Timing program behind bench/history_bench.sh: opens a history.db with the store and times
// history_query per keyword or history_clear of every row.
//   history_bench query FILE RUNS KEYWORD...   prints "<keyword> <p50 ms> <total>" per keyword
//   history_bench range FILE RUNS FROM TO KEYWORD...  the same with created_at in [FROM, TO)
//   history_bench search FILE RUNS KEYWORD...  history_search (limit 50): "<keyword> <p50 ms>
//   <hits>" history_bench clear FILE                  prints "<seconds> <rows deleted>"
//   history_bench open FILE                   prints "<seconds>" (schema and index at open)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "mod_history/store.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace store = kes::mod_history::store;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool open_into(kes::app::AppState& state, const char* file) {
  auto conn = store::open_file(file);
  if (!conn) {
    std::fprintf(stderr, "history_bench: %s\n", conn.error().c_str());
    return false;
  }
  return static_cast<bool>(state.history_db.with(
      [&](std::optional<kes::db::Connection>& slot) { slot = std::move(*conn); }));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: history_bench query|search|clear|open FILE [RUNS KEYWORD...]\n");
    return 2;
  }
  const std::string mode = argv[1];
  auto state = kes::app::AppState::create();
  const auto opening = Clock::now();
  if (!open_into(*state, argv[2])) return 1;
  const double open_seconds = seconds_since(opening);

  if (mode == "open") {
    std::printf("%.3f\n", open_seconds);
    return 0;
  }
  if (mode == "clear") {
    const auto start = Clock::now();
    auto deleted = store::clear(*state, std::nullopt);
    const double took = seconds_since(start);
    if (!deleted) {
      std::fprintf(stderr, "history_bench: %s\n", deleted.error().c_str());
      return 1;
    }
    std::printf("%.3f %lld\n", took, static_cast<long long>(*deleted));
    return 0;
  }
  if ((mode != "query" && mode != "search" && mode != "range") || argc < 4) return 2;
  const int runs = std::atoi(argv[3]);
  std::optional<std::int64_t> from, to;
  int first_keyword = 4;
  if (mode == "range") {
    if (argc < 6) return 2;
    from = std::atoll(argv[4]);
    to = std::atoll(argv[5]);
    first_keyword = 6;
  }
  for (int k = first_keyword; k < argc; ++k) {
    const std::string keyword = argv[k];
    std::vector<double> times;
    std::int64_t total = 0;
    for (int run = 0; run < runs; ++run) {
      const auto start = Clock::now();
      std::string failure;
      if (mode == "query" || mode == "range") {
        auto page = store::query(*state, {from, to, keyword}, 50, std::nullopt);
        if (page)
          total = page->total;
        else
          failure = page.error();
      } else {
        auto hits = store::search(*state, keyword, 50, std::nullopt);
        if (hits)
          total = static_cast<std::int64_t>(hits->size());
        else
          failure = hits.error();
      }
      times.push_back(seconds_since(start) * 1000.0);
      if (!failure.empty()) {
        std::fprintf(stderr, "history_bench: %s\n", failure.c_str());
        return 1;
      }
    }
    std::sort(times.begin(), times.end());
    std::printf("%s %.2f %lld\n", keyword.empty() ? "-" : keyword.c_str(), times[times.size() / 2],
                static_cast<long long>(total));
  }
  return 0;
}
