// One hub on loopback with 16 members (the owner's own peer and 15 guests): how fast guests join
// with a precomputed admission key, and the time from a member's chat-send until the 16th member
// has read the chat line, over 10,000 lines sent one after another. Goals: p99 < 5 ms and at least
// 500 joins/s. Built with the project; not run by ctest.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "app/app_state.h"
#include "huddle_bench.h"
#include "mod_huddle/files.h"
#include "mod_huddle/hosting.h"
#include "mod_huddle/messages.h"
#include "mod_huddle/peer.h"
#include "runtime/runtime.h"

namespace {
using namespace kes;
using namespace kes::mod_huddle;
using Clock = std::chrono::steady_clock;

constexpr int kMembers = 16;
constexpr int kLines = 10'000;

std::mutex g_mutex;
std::condition_variable g_cv;
int g_welcomes = 0;
std::map<std::uint64_t, int> g_reads;  // line number -> members that read it

void on_event(json::Value v) {
  const std::string kind = msg::text_field(v, "kind");
  std::lock_guard lock(g_mutex);
  // The waiting thread is woken once its condition can hold, not at every member's read: 15
  // needless wake-ups per line would be the benchmark's own load on the threads it measures.
  if (kind == "welcome") {
    ++g_welcomes;
    if (g_welcomes != 1 && g_welcomes != kMembers) return;
  } else if (kind == "chat") {
    const json::Value* payload = v.find("payload");
    const std::string text = payload ? msg::text_field(*payload, "text") : "";
    if (++g_reads[std::strtoull(text.c_str(), nullptr, 10)] != kMembers) return;
  } else {
    return;
  }
  g_cv.notify_all();
}

template <class Pred>
bool wait_for(Pred pred) {
  std::unique_lock lock(g_mutex);
  return g_cv.wait_for(lock, std::chrono::seconds(30), pred);
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("kes-huddle-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  app::AppState state;
  (void)state.data_root.with([&](auto& r) { r = dir; });
  peer::set_event_sink(on_event);

  HubStartArgs args = bench::bench_room();
  auto db = files::open_chat_db(dir / "chat.db");
  if (db) args.chat_db = std::move(*db);
  const Key admission = args.admission_key;
  auto started = start_hub(state, std::move(args));
  if (!started) {
    std::fprintf(stderr, "start_hub: %s\n", started.error().c_str());
    return 1;
  }
  const std::string address = "127.0.0.1:" + std::to_string(started->hub.port);
  if (!wait_for([] { return g_welcomes == 1; })) return 1;

  std::vector<PeerHandle> guests;
  const auto join_start = Clock::now();
  for (int i = 1; i < kMembers; ++i) {
    guests.push_back(peer::spawn_peer(state, address, "12345678", "guest" + std::to_string(i),
                                      PeerCredential::admission_key(admission)));
  }
  if (!wait_for([] { return g_welcomes == kMembers; })) return 1;
  const double join_secs = std::chrono::duration<double>(Clock::now() - join_start).count();

  std::vector<double> micros;
  micros.reserve(kLines);
  for (int line = 1; line <= kLines; ++line) {
    const auto t0 = Clock::now();
    auto sent = peer::send_content(guests.back(), "chat-send",
                                   json::Object{{"text", json::Value(std::to_string(line))}});
    if (!sent) return 1;
    if (!wait_for([&] { return g_reads[static_cast<std::uint64_t>(line)] == kMembers; })) return 1;
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(micros.begin(), micros.end());
  std::printf("joins: %d in %.3f s = %.0f joins/s (goal >= 500)\n", kMembers - 1, join_secs,
              (kMembers - 1) / join_secs);
  std::printf("chat-send to the 16th member's read: p50 %.0f us, p99 %.0f us (goal p99 < 5000)\n",
              micros[micros.size() / 2], micros[micros.size() * 99 / 100]);

  guests.clear();
  started = fail(std::string("done"));
  kes::runtime::stop();
  peer::set_event_sink(nullptr);
  fs::remove_all(dir);
  return 0;
}
