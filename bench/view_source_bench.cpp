// The page-source cache and reader on one large page: write_entry, view_source_line_offset through
// the dispatcher for 10,000 random lines, a 1 MiB view_source_slice, and the viewer's first screen
// (the offset of a line, then 1 MiB slices until 800 complete lines). bench/view_source_bench.sh
// generates the page and times `wc -l` and `cp` of it beside.
//
// Usage: build/view_source_bench PAGE PEERS_MS
// Prints "write_entry <ms>", "line_offset p50 <us> p99 <us>", "slice p50 <ms>",
// "first_screen p50 <ms>", "peers <ms>" and last "ratio R" (write_entry / peers).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "commands/bind_all.h"
#include "commands/dispatch.h"
#include "json/json.h"
#include "mod_view_source/cache.h"

namespace {

using namespace kes;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Sorts its own copy and takes the sample at p * (n - 1), rounded down, with no interpolation:
// 10,000 samples at 0.99 give index 9899, 50 samples at 0.5 give index 24. The vector must hold at
// least one sample.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Sends one command through the dispatcher and parses the reply text back to JSON. The callback
// writes into this frame's out, so the reply has to arrive before invoke_handler returns.
Result<json::Value> call(const std::string& name, json::Object args) {
  commands::Call c{name, json::CallArgs::from_json(json::Value(std::move(args))), "win-1", "win-1",
                   "kes://app/index.html"};
  // Starts as a failure, so a handler that never replies is reported as an error.
  Result<json::Value> out = fail(std::string("no reply"));
  commands::invoke_handler(std::move(c), [&](Result<std::string> r) {
    if (!r) {
      out = fail(r.error());
      return;
    }
    auto v = json::parse(*r);
    out = v ? Result<json::Value>(std::move(*v)) : fail(std::string("bad reply"));
  });
  return out;
}

std::uint64_t as_u64(const json::Value& v) {
  return static_cast<std::uint64_t>(v.as_f64());
}

// What the viewer does for its first screen: the line's offset, then slices until 800 lines.
Result<std::size_t> first_screen(std::uint64_t line, std::uint64_t byte_len) {
  auto at = call("view_source_line_offset",
                 json::Object{{"tabId", json::Value("tab-1")}, {"line", json::Value(line)}});
  if (!at) return fail(at.error());
  std::uint64_t pos = as_u64(*at);
  std::size_t lines = 0;
  // Counts newlines, so a line cut off by the end of a slice counts only once its newline arrives.
  // With 4,000-byte lines a slice holds about 262, so four slices are needed to pass 800. Near the
  // end of the page the loop stops with fewer.
  while (lines < 800 && pos < byte_len) {
    auto s =
        call("view_source_slice", json::Object{{"tabId", json::Value("tab-1")},
                                               {"byteStart", json::Value(pos)},
                                               {"byteLen", json::Value(std::uint64_t(1048576))}});
    if (!s) return fail(s.error());
    const std::string& text = (*s)["text"].as_string();
    // An empty slice would not move pos forward, and the loop would never end.
    if (text.empty()) break;
    lines += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    // Continues from the end the reply reports, not from pos plus the length asked for, so slices
    // join up even if the two differ.
    pos = as_u64((*s)["byte_end"]);
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: view_source_bench PAGE PEERS_MS\n";
    return 2;
  }
  const double peers = std::stod(argv[2]);
  if (!commands::bind_all()) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  std::string page((std::istreambuf_iterator<char>(in)), {});
  const fs::path root = fs::temp_directory_path() / ("kes-vs-bench-" + std::to_string(::getpid()));
  app::AppState state;
  (void)state.data_root.with([&](std::optional<fs::path>& r) { r = root; });
  // The commands run by call are given no state argument, so this comes before the first of them.
  app::install_app_state(&state);

  // The page is already in memory, so the time to read it is not counted.
  auto start = Clock::now();
  auto written = mod_view_source::write_entry(state, "tab-1", "http://a.test/", page, "source");
  const double write_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!written) {
    std::cerr << written.error() << "\n";
    return 1;
  }
  // One more than the newlines: "a\nb" has two lines, and an empty page still has one, which keeps
  // the range of any_line valid.
  const auto line_count =
      static_cast<std::uint64_t>(std::count(page.begin(), page.end(), '\n') + 1);
  const std::uint64_t byte_len = page.size();
  page.clear();
  page.shrink_to_fit();

  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::uint64_t> any_line(0, line_count - 1);
  std::vector<double> offset_us;
  for (int i = 0; i < 10000; ++i) {
    json::Object args{{"tabId", json::Value("tab-1")},
                      {"line", json::Value(std::uint64_t(any_line(rng)))}};
    // The arguments are built before the clock starts; the time covers dispatch, the handler and
    // parsing the reply.
    auto t = Clock::now();
    auto r = call("view_source_line_offset", std::move(args));
    offset_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    if (!r) return 1;
  }
  // Leaves room for a full slice after every start. The subtraction is unsigned, so the page must
  // be at least 1 MiB.
  std::uniform_int_distribution<std::uint64_t> any_byte(0, byte_len - 1048576);
  std::vector<double> slice_ms, screen_ms;
  for (int i = 0; i < 50; ++i) {
    json::Object args{{"tabId", json::Value("tab-1")},
                      {"byteStart", json::Value(std::uint64_t(any_byte(rng)))},
                      {"byteLen", json::Value(std::uint64_t(1048576))}};
    auto t = Clock::now();
    auto r = call("view_source_slice", std::move(args));
    slice_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    if (!r) return 1;
    t = Clock::now();
    auto lines = first_screen(any_line(rng), byte_len);
    screen_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    if (!lines) return 1;
  }
  std::printf("write_entry %.1f\n", write_ms);
  std::printf("line_offset p50 %.2f p99 %.2f\n", percentile(offset_us, 0.5),
              percentile(offset_us, 0.99));
  std::printf("slice p50 %.2f\n", percentile(slice_ms, 0.5));
  std::printf("first_screen p50 %.2f\n", percentile(screen_ms, 0.5));
  std::printf("peers %.1f\n", peers);
  std::printf("ratio %.2f\n", peers > 0 ? write_ms / peers : 0.0);
  // Uninstalled while state is still alive, since the installed pointer refers to this local.
  app::install_app_state(nullptr);
  fs::remove_all(root);
  return 0;
}
