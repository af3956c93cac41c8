// One hub on loopback and two guests: a 512 MiB file uploaded by the first guest and downloaded
// by the second, chunk by chunk with the room's sealing. Prints the file bytes per second over
// both legs, the seconds of each leg and how far the process's peak RSS rose above its idle size.
// Run by bench/huddle_transfer.sh beside a plain WebSocket pair; built with the project, not run
// by ctest.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "huddle_bench.h"
#include "mod_huddle/hosting.h"
#include "mod_huddle/messages.h"
#include "mod_huddle/peer.h"
#include "runtime/runtime.h"

namespace {
using namespace kes;
using namespace kes::mod_huddle;
using Clock = std::chrono::steady_clock;

std::mutex g_mutex;
std::condition_variable g_cv;
std::vector<json::Value> g_events;

void on_event(json::Value v) {
  std::lock_guard lock(g_mutex);
  g_events.push_back(std::move(v));
  g_cv.notify_all();
}

std::optional<json::Value> wait_kind(const std::string& kind, std::size_t& from) {
  std::unique_lock lock(g_mutex);
  std::optional<json::Value> found;
  g_cv.wait_for(lock, std::chrono::minutes(10), [&] {
    for (; from < g_events.size(); ++from) {
      if (msg::text_field(g_events[from], "kind") == kind) {
        found = g_events[from++];
        return true;
      }
    }
    return false;
  });
  return found;
}

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  const std::uint64_t size = mib << 20;
  const fs::path dir =
      fs::temp_directory_path() / ("kes-huddle-transfer-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "dest");
  app::AppState state;
  (void)state.data_root.with([&](auto& r) { r = dir / "data"; });
  peer::set_event_sink(on_event);

  HubStartArgs args = bench::bench_room();
  const Key admission = args.admission_key;
  auto started = start_hub(state, std::move(args));
  if (!started) {
    std::fprintf(stderr, "start_hub: %s\n", started.error().c_str());
    return 1;
  }
  const std::string address = "127.0.0.1:" + std::to_string(started->hub.port);
  std::size_t at = 0;
  PeerHandle sender =
      peer::spawn_peer(state, address, "12345678", "a", PeerCredential::admission_key(admission));
  PeerHandle receiver =
      peer::spawn_peer(state, address, "12345678", "b", PeerCredential::admission_key(admission));
  for (int welcomes = 0; welcomes < 3; ++welcomes) {
    if (!wait_kind("welcome", at)) return 1;
  }
  const fs::path source = dir / "source.bin";
  {
    std::ofstream out(source, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
    for (std::uint64_t i = 0; i < mib; ++i) out.write(block.data(), block.size());
  }
  const long idle = peak_rss_kib();
  const auto t0 = Clock::now();
  auto id = peer::start_upload(sender, source, "source.bin", "file");
  // start_upload hashes the whole file before the first frame may leave.
  const double digest_secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!id || !wait_kind("upload-done", at)) return 1;
  std::optional<json::Value> stored;
  while ((stored = wait_kind("file", at))) {
    const json::Value* payload = stored->find("payload");
    if (payload && msg::text_field(*payload, "fileId") == *id) break;
  }
  if (!stored) return 1;
  const double upload_secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const std::string sha = msg::text_field(*stored->find("payload"), "sha256");
  auto fetch = peer::start_download(receiver, *id, "copy.bin", size, sha, dir / "dest");
  if (!fetch || !wait_kind("download-done", at)) return 1;
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("ours_mbps %.1f\n", static_cast<double>(mib) / secs);
  std::printf("upload_secs %.2f (digest_secs %.2f) download_secs %.2f\n", upload_secs, digest_secs,
              secs - upload_secs);
  std::printf("peak_rss_mib %.1f\n", static_cast<double>(peak_rss_kib() - idle) / 1024.0);

  sender = {};
  receiver = {};
  started = fail(std::string("done"));
  kes::runtime::stop();
  peer::set_event_sink(nullptr);
  fs::remove_all(dir);
  return 0;
}
