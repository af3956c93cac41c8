// txt_read of a 2 MiB file end to end (file read plus the reply's JSON text), 50 runs, beside
// Python's json.dumps(list(data)) of the same bytes timed in the same run. Prints the median of
// each and "ratio R" with R = ours / Python's (the goal is R <= 0.5).
//
// Usage: build/text_file_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "commands/bind_all.h"
#include "commands/dispatch.h"
#include "json/json.h"

namespace {

using namespace kes;
namespace fs = std::filesystem;
constexpr int kRuns = 50;
constexpr std::size_t kBytes = 2 * 1024 * 1024;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double time_ours(const std::string& path, std::size_t& reply_size) {
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    json::Object args{{"path", json::Value(path)}};
    commands::Call call{"txt_read", json::CallArgs::from_json(json::Value(std::move(args))),
                        "win-1", "win-1", "kes://app/index.html"};
    const auto start = std::chrono::steady_clock::now();
    commands::invoke_handler(std::move(call),
                             [&](Result<std::string> r) { reply_size = r ? r->size() : 0; });
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  return median(ms);
}

// Python reads the same file once per run as well, so both sides pay for the read.
double time_python(const std::string& path) {
  const std::string script =
      "import json,sys,time\n"
      "p=sys.argv[1]; t=[]\n"
      "for _ in range(" +
      std::to_string(kRuns) +
      "):\n"
      "  s=time.perf_counter()\n"
      "  data=open(p,'rb').read(); out=json.dumps(list(data))\n"
      "  t.append((time.perf_counter()-s)*1000)\n"
      "t.sort(); print(t[len(t)//2])\n";
  const fs::path script_path = fs::path(path).parent_path() / "bench.py";
  std::ofstream(script_path) << script;
  const std::string command = "python3 '" + script_path.string() + "' '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  char buf[128] = {};
  const bool read = std::fgets(buf, sizeof buf, pipe) != nullptr;
  if (pclose(pipe) != 0 || !read) return -1;
  return std::stod(buf);
}

}  // namespace

int main() {
  if (!commands::bind_all()) {
    std::cerr << "text_file_bench: binding the commands failed\n";
    return 2;
  }
  const fs::path dir =
      fs::temp_directory_path() / ("kes-text-file-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "two-mib.txt";
  {
    std::mt19937 rng(20261215);
    std::string bytes(kBytes, '\0');
    for (char& c : bytes) c = static_cast<char>(rng() & 0xFF);
    std::ofstream(file, std::ios::binary) << bytes;
  }
  std::size_t reply_size = 0;
  const double ours = time_ours(file.string(), reply_size);
  const double python = time_python(file.string());
  fs::remove_all(dir);
  if (reply_size == 0 || python <= 0) {
    std::cerr << "text_file_bench: a run failed\n";
    return 1;
  }
  std::printf("txt_read 2 MiB (median of %d): %.2f ms, reply %zu bytes\n", kRuns, ours, reply_size);
  std::printf("python3 json.dumps(list(data)) (median of %d): %.2f ms\n", kRuns, python);
  std::printf("ratio %.3f\n", ours / python);
  return 0;
}
