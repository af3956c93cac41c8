// bug_report_submit's network part: 20 attachments of 10 MiB posted to a loopback HTTPS server,
// side by side with `curl -F` of the same files in the same run.
//   goals: submit time <= 1.3 x curl's; peak RSS of the submission < 3 x the payload
// Run: build/bug_submit_bench (needs python3 and curl).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mod_bug_report/submit.h"
#include "support/bug_report_server.h"

namespace fs = std::filesystem;

namespace {

// ru_maxrss is the highest resident size since the process started, in KiB on Linux, so it never
// falls when memory is freed. RUSAGE_SELF leaves out child processes, so the curl run does not
// count here.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  constexpr int kFiles = 20;
  constexpr std::size_t kSize = 10485760;
  char tmpl[] = "/tmp/kes-bug-bench-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  kes::testing::BugReportServer server(dir / "server");
  if (server.port() == 0) {
    std::fprintf(stderr, "the loopback server did not start\n");
    return 2;
  }
  std::string curl = "curl -sS -o /dev/null --cacert " + server.ca_path().string();
  for (int i = 0; i < kFiles; ++i) {
    const fs::path file = dir / ("f" + std::to_string(i) + ".bin");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // curl reads it.
    std::ofstream(file, std::ios::binary) << std::string(kSize, static_cast<char>('a' + i));
    // The single quotes stop the shell that std::system starts from treating the brackets as a
    // file pattern.
    curl += " -F 'files[]=@" + file.string() + "'";
  }
  curl += " " + server.base("sink") + std::string(kes::mod_bug_report::kReportPath);

  const auto curl_start = std::chrono::steady_clock::now();
  if (std::system(curl.c_str()) != 0) {
    std::fprintf(stderr, "curl failed\n");
    return 2;
  }
  const double curl_s = seconds_since(curl_start);

  kes::mod_bug_report::Report report;
  report.severity = "minor";
  report.description = "benchmark";
  for (int i = 0; i < kFiles; ++i)
    report.attachments.push_back(
        {"f" + std::to_string(i) + ".bin", std::vector<std::uint8_t>(kSize, 'a' + i)});
  // Read after the attachments are built, so the figure already holds one copy of the payload. The
  // peak printed below is for the whole process, and its ratio includes that copy.
  const long rss_before = peak_rss_kib();
  const auto start = std::chrono::steady_clock::now();
  auto id =
      kes::mod_bug_report::submit_report(report, {server.base("sink"), server.ca_path(), 120000});
  const double submit_s = seconds_since(start);
  if (!id) {
    std::fprintf(stderr, "submit failed: %s\n", id.error().c_str());
    return 2;
  }
  // 20 files of 10485760 bytes make 200 MiB, so the goal of less than 3 times the payload means a
  // peak under 600 MiB.
  const double payload_mib = kFiles * kSize / 1048576.0;
  const double peak_mib = peak_rss_kib() / 1024.0;
  std::printf("curl -F        %.3f s\n", curl_s);
  std::printf("submit_report  %.3f s  (%.2f x curl; goal <= 1.3)\n", submit_s, submit_s / curl_s);
  std::printf(
      "peak RSS       %.0f MiB for a %.0f MiB payload (%.2f x; goal < 3; %.0f MiB before)\n",
      peak_mib, payload_mib, peak_mib / payload_mib, rss_before / 1024.0);
  fs::remove_all(dir);
  return 0;
}
