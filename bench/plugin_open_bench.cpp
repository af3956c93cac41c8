// plugin_open reply time (spawn, handshake, open) for an echo plug-in, 50 runs, p50 and p99
// (goal: p50 under 40 ms); then 20 sessions open at once: the browser's threads and resident
// memory per session (goal: under 2 MB and 4 threads each).
//
//   plugin_open_bench [PARSER_PROGRAM]   (default: the kestrova beside this program)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "plugin/plugin.h"

namespace fs = std::filesystem;
using namespace kes;

namespace {

// `key` includes the colon. stol skips the blanks after it and stops at the unit, so "VmRSS:
// 5120 kB" gives 5120. Returns -1 when no line starts with the key.
long status_field(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the text is flushed before the
  // caller goes on.
  std::ofstream(p) << text;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path program =
      argc > 1 ? fs::path(argv[1]) : fs::canonical("/proc/self/exe").parent_path() / "kestrova";
  plugin::set_parser_program(program);
  // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/kes-plugin-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  const fs::path root = tmpl;
  app::AppState state;
  app::install_app_state(&state);
  (void)state.data_root.with([&](auto& r) { r = root; });
  const fs::path plug = root / "1" / "plugins" / "echo";
  write(plug / "manifest.json",
        R"({"id":"echo","name":"Echo","version":"1","parser":"p.js","permissions":["read-file"],)"
        R"("rules":[{"ext":["demo"],"kind":"plugin","plugin":"echo"}]})");
  write(plug / "p.js", "host.push(host.readText(session.filePath), 'replace'); host.done();");
  write(root / "files" / "a.demo", "<b>hi</b>");
  // The data root is set and the manifest and script are written before this step runs.
  if (!plugin::init_step(state)) return 2;
  const std::string url = "file://" + (root / "files" / "a.demo").string();

  std::vector<double> ms;
  for (int i = 0; i < 50; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto s = plugin::plugin_open(state, "echo", url, "win-1");
    // Taken before the error check and end_session, so closing the session is not timed.
    auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
    if (!s) {
      std::fprintf(stderr, "plugin_open: %s\n", s.error().c_str());
      return 1;
    }
    ms.push_back(took.count());
    plugin::end_session(state, s->session_id, std::nullopt);
  }
  std::sort(ms.begin(), ms.end());
  // With 50 samples the indexes are 25 and 50 * 99 / 100 = 49, so the p99 printed is the slowest
  // run.
  std::printf("plugin_open p50 %.2f ms  p99 %.2f ms  (goal p50 < 40 ms)\n", ms[ms.size() / 2],
              ms[ms.size() * 99 / 100]);

  // Threads of the 50 ended sessions would inflate the baseline and make the later difference too
  // small, so they get up to five seconds to finish.
  plugin::wait_for_session_threads(std::chrono::seconds(5));
  const long threads0 = status_field("Threads:"), rss0 = status_field("VmRSS:");
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    auto s = plugin::plugin_open(state, "echo", url, "win-1");
    if (s) ids.push_back(s->session_id);
  }
  // Read while the sessions are still open; ending them first would hide their cost.
  const long threads1 = status_field("Threads:"), rss1 = status_field("VmRSS:");
  const double n = static_cast<double>(ids.size());
  // Growth is divided by the sessions that did open. For example, 20 sessions taking the count
  // from 5 to 65 threads give 3.00 each.
  std::printf("%zu sessions: %.2f threads and %.1f KiB RSS each (goal < 4 and < 2048 KiB)\n",
              ids.size(), (threads1 - threads0) / n, (rss1 - rss0) / n);
  for (const auto& id : ids) plugin::end_session(state, id, std::nullopt);
  // Session threads get time to finish before their files are removed and `state` is destroyed.
  plugin::wait_for_session_threads(std::chrono::seconds(5));
  fs::remove_all(root);
  return 0;
}
