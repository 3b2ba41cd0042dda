#include "host/worker_pool.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::LogCapture;

// A latch whose wait gives up, so that a broken pool fails a test instead of hanging it.
class Countdown {
 public:
  explicit Countdown(int count) : left_(count) {}
  void count_down() {
    {
      std::lock_guard lock(mutex_);
      --left_;
    }
    done_.notify_all();
  }
  bool wait(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, timeout, [&] { return left_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  int left_;
};

// A pool, and a gate its tasks can block on; the gate opens before the pool is shut down, so a
// failed test never leaves a task blocked.
struct PoolRun {
  explicit PoolRun(std::size_t max_threads = host::WorkerPool::kDefaultMaxThreads)
      : log(std::make_shared<LogCapture>()),
        pool(std::make_shared<spdlog::logger>("pool", log), max_threads) {}
  ~PoolRun() {
    gate.count_down();
    pool.shutdown();
  }
  void block() { gate.wait(60s); }
  void open() { gate.count_down(); }

  Countdown gate{1};
  std::shared_ptr<LogCapture> log;
  host::WorkerPool pool;
};

// Countdowns the tasks touch are declared before the PoolRun, so they outlive its workers.

TEST(WorkerPool, TasksStartInTheOrderTheyWerePosted) {
  std::mutex mutex;
  std::vector<int> order;
  Countdown done(100);
  PoolRun run(1);  // one worker: start order is run order
  for (int i = 0; i < 100; ++i) {
    run.pool.post([&, i] {
      {
        std::lock_guard lock(mutex);
        order.push_back(i);
      }
      done.count_down();
    });
  }
  ASSERT_TRUE(done.wait());
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i)
    expected[i] = i;
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, expected);
}

TEST(WorkerPool, BusyWorkersNeverMakeANewTaskWait) {
  constexpr int kBlocked = 20;
  Countdown all_blocked(kBlocked);
  Countdown quick_ran(1);
  PoolRun run;
  for (int i = 0; i < kBlocked; ++i) {
    run.pool.post([&] {
      all_blocked.count_down();
      run.block();
    });
  }
  ASSERT_TRUE(all_blocked.wait()) << "each blocked task needs a thread of its own";
  run.pool.post([&] { quick_ran.count_down(); });
  ASSERT_TRUE(quick_ran.wait());
  EXPECT_EQ(run.pool.thread_count(), kBlocked + 1u);
}

TEST(WorkerPool, IdleWorkersAreReused) {
  PoolRun run;
  for (int i = 0; i < 50; ++i) {
    auto done = std::make_shared<Countdown>(1);
    run.pool.post([done] { done->count_down(); });
    ASSERT_TRUE(done->wait());
    // The task has run; its worker goes back to waiting a moment later.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (run.pool.idle_count() < 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_EQ(run.pool.thread_count(), 1u);
}

TEST(WorkerPool, AtTheCapTasksWaitAndAWarningIsLogged) {
  Countdown both_blocked(2);
  Countdown third_done(1);
  std::atomic<bool> third_ran{false};
  PoolRun run(2);
  for (int i = 0; i < 2; ++i) {
    run.pool.post([&] {
      both_blocked.count_down();
      run.block();
    });
  }
  ASSERT_TRUE(both_blocked.wait());
  run.pool.post([&] {
    third_ran = true;
    third_done.count_down();
  });
  run.pool.post([] {});
  EXPECT_EQ(
      run.log->count("warning|All 2 worker threads are busy; the event waits for one of them"), 1u);
  EXPECT_EQ(run.pool.thread_count(), 2u);
  EXPECT_FALSE(third_ran);
  run.open();
  EXPECT_TRUE(third_done.wait());
}

TEST(WorkerPool, AnExceptionEndsOnlyItsTask) {
  Countdown done(1);
  PoolRun run(1);
  run.pool.post([] { throw std::runtime_error("task failed"); });
  run.pool.post([] { throw 7; });
  run.pool.post([&] { done.count_down(); });
  ASSERT_TRUE(done.wait());
  EXPECT_TRUE(run.log->contains("error|Exception in worker task: task failed"));
  EXPECT_TRUE(run.log->contains("error|Exception in worker task: unknown exception"));
}

TEST(WorkerPool, ShutdownDropsQueuedTasksAndWaitsForRunningOnes) {
  Countdown started(1);
  std::atomic<bool> running_finished{false};
  std::atomic<bool> queued_ran{false};
  PoolRun run(1);
  run.pool.post([&] {
    started.count_down();
    run.block();
    std::this_thread::sleep_for(20ms);
    running_finished = true;
  });
  run.pool.post([&] { queued_ran = true; });
  ASSERT_TRUE(started.wait());
  std::jthread opener([&] {
    std::this_thread::sleep_for(20ms);
    run.open();
  });
  run.pool.shutdown();
  EXPECT_TRUE(running_finished);
  EXPECT_FALSE(queued_ran);
  run.pool.post([&] { queued_ran = true; });  // after the end: dropped
  run.pool.shutdown();
  EXPECT_FALSE(queued_ran);
}

TEST(WorkerPool, ATaskMayShutThePoolDown) {
  auto done = std::make_shared<Countdown>(1);
  auto run = std::make_unique<PoolRun>();
  run->pool.post([&pool = run->pool, done] {
    pool.shutdown();
    done->count_down();
  });
  ASSERT_TRUE(done->wait());
  run->pool.shutdown();
  run.reset();
}

}  // namespace
