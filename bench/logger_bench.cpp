// Caller-side cost of logger::log under contention, and how long the writer thread takes to get
// every line on disk. Goal: under 1 µs per call. Built with the project; not run by ctest.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.h"

int main() {
  using clock = std::chrono::steady_clock;
  namespace fs = std::filesystem;
  constexpr int kThreads = 8;
  constexpr int kCalls = 100'000;
  const fs::path dir =
      fs::temp_directory_path() / ("kes-logger-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);

  kes::logger::Logger logger(dir / "logs", kes::logger::Clock::system());
  kes::logger::Logger* previous = kes::logger::install(&logger);
  logger.start_writer();

  std::atomic<bool> go{false};
  std::vector<double> thread_ns(kThreads);
  std::vector<double> thread_cpu_ns(kThreads);
  const auto cpu_now = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string message = "[bench] thread " + std::to_string(t) + " says hello";
      while (!go.load()) std::this_thread::yield();
      const auto start = clock::now();
      const double cpu_start = cpu_now();
      for (int i = 0; i < kCalls; ++i) kes::logger::log(kes::logger::Level::Debug, message);
      thread_cpu_ns[t] = cpu_now() - cpu_start;
      thread_ns[t] = std::chrono::duration<double, std::nano>(clock::now() - start).count();
    });
  }
  const auto start = clock::now();
  go = true;
  for (auto& t : threads) t.join();
  const auto logged = clock::now();
  const std::uint64_t total = std::uint64_t{kThreads} * kCalls;
  while (logger.written() < total) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto on_disk = clock::now();

  double wall_sum = 0, cpu_sum = 0;
  for (double ns : thread_ns) wall_sum += ns;
  for (double ns : thread_cpu_ns) cpu_sum += ns;
  const double n = static_cast<double>(total);
  std::printf("threads %d x calls %d on %u cores\n", kThreads, kCalls,
              std::thread::hardware_concurrency());
  // CPU time is the caller's own cost; wall time also holds the time a thread waited for a core
  // (8 threads share the cores) or for the queue lock.
  std::printf("mean caller-side cost per call: %.1f ns CPU, %.1f ns wall\n", cpu_sum / n,
              wall_sum / n);
  std::printf("all calls returned after:       %.1f ms\n",
              std::chrono::duration<double, std::milli>(logged - start).count());
  std::printf("all lines on disk after:        %.1f ms\n",
              std::chrono::duration<double, std::milli>(on_disk - start).count());
  std::printf("bytes written: %ju\n", static_cast<std::uintmax_t>(fs::file_size(
                                          fs::directory_iterator(dir / "logs" / "debug")->path())));
  kes::logger::install(previous);
  fs::remove_all(dir);
  return 0;
}
