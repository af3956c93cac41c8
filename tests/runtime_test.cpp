/*
 * Checks the task runtime from outside: that spawned work leaves the calling thread, that blocking
 * jobs and thrown exceptions do not stall it, that timers fire or stay cancelled, and that it can
 * be stopped and started again. The fixture starts the runtime before a test and stops it
 * afterwards, while the lifecycle tests drive start and stop themselves. Results come back through
 * promises and atomics, with a generous limit on the waits.
 */
#include "runtime/runtime.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace rt = kes::runtime;

// Long enough never to matter on a loaded CI machine; only a hang reaches it.
constexpr auto kHang = 30s;

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { rt::start(2, 2); }
  void TearDown() override { rt::stop(); }
};

TEST_F(RuntimeTest, TasksRunOnWorkerThreadsNotTheCaller) {
  std::promise<std::pair<std::thread::id, bool>> seen;
  rt::spawn([&] { seen.set_value({std::this_thread::get_id(), rt::on_runtime_thread()}); });
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(kHang), std::future_status::ready);
  auto [id, on_runtime] = f.get();
  EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_TRUE(on_runtime);
  EXPECT_FALSE(rt::on_runtime_thread());
}

TEST_F(RuntimeTest, EveryTaskOfABurstRuns) {
  constexpr int kTasks = 2000;
  std::atomic<int> done{0};
  std::promise<void> all;
  for (int i = 0; i < kTasks; ++i) {
    rt::spawn([&] {
      // fetch_add returns the count before the addition, so only the task that moves it from 1999
      // to 2000 fulfils the promise; a second set_value would throw.
      if (done.fetch_add(1) + 1 == kTasks) all.set_value();
    });
  }
  ASSERT_EQ(all.get_future().wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(done.load(), kTasks);
}

// Blocking jobs have their own threads: tasks go on while every blocking thread is busy.
TEST_F(RuntimeTest, BlockingWorkDoesNotHoldUpTasks) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::latch blocking_started(2);
  for (int i = 0; i < 2; ++i) {
    rt::spawn_blocking([&, released] {
      blocking_started.count_down();
      released.wait();
    });
  }
  blocking_started.wait();
  std::promise<void> task_ran;
  rt::spawn([&] { task_ran.set_value(); });
  // EXPECT rather than ASSERT, so that a failure here still goes on to release the two blocked
  // jobs.
  EXPECT_EQ(task_ran.get_future().wait_for(kHang), std::future_status::ready);
  release.set_value();
}

TEST_F(RuntimeTest, AThrowingTaskLeavesTheWorkersRunning) {
  // Twice as many throwing tasks as workers: if a throw ended its worker, none would be left for
  // the later task.
  for (int i = 0; i < 4; ++i) rt::spawn([] { throw std::runtime_error("boom"); });
  rt::spawn_blocking([] { throw 7; });
  std::promise<void> later;
  rt::spawn([&] { later.set_value(); });
  EXPECT_EQ(later.get_future().wait_for(kHang), std::future_status::ready);
}

TEST_F(RuntimeTest, TimerFiresAndCancelledTimerDoesNot) {
  std::atomic<bool> cancelled_fired{false};
  auto cancelled = rt::run_after(20ms, [&] { cancelled_fired = true; });
  cancelled->cancel();
  std::promise<void> fired;
  // Due 40 ms after the cancelled timer, so once this one has fired the other's moment has passed
  // as well.
  auto kept = rt::run_after(60ms, [&] { fired.set_value(); });
  ASSERT_EQ(fired.get_future().wait_for(kHang), std::future_status::ready);
  EXPECT_FALSE(cancelled_fired.load());
}

TEST(RuntimeLifecycle, StopsAndStartsAgainAndStartsOnFirstUse) {
  rt::stop();
  EXPECT_FALSE(rt::running());
  std::promise<void> ran;
  rt::spawn([&] { ran.set_value(); });  // starts the runtime on demand
  EXPECT_EQ(ran.get_future().wait_for(kHang), std::future_status::ready);
  EXPECT_TRUE(rt::running());
  rt::stop();
  rt::stop();  // a second stop is harmless
  EXPECT_FALSE(rt::running());
  rt::start();
  EXPECT_TRUE(rt::running());
  rt::stop();
}

TEST(RuntimeLifecycle, StopReturnsWhileATimerKeepsReArmingItself) {
  rt::start(2, 2);
  std::atomic<int> ticks{0};
  std::function<void()> again = [&] {
    ++ticks;
    (void)rt::run_after(1ms, again);
  };
  (void)rt::run_after(0ms, again);
  kes::test::wait_until([&] { return ticks.load() >= 3; }, kHang, "three ticks");
  // stop() runs on a thread of its own so that the wait for it can be timed.
  auto stopped = std::async(std::launch::async, [] { rt::stop(); });
  EXPECT_EQ(stopped.wait_for(kHang), std::future_status::ready);
  EXPECT_FALSE(rt::running());
}

}  // namespace
