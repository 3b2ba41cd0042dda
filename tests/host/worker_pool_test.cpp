#include "host/worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifdef __linux__
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "host/wake_cpus.hpp"

#include "eventually.hpp"
#include "joining_thread.hpp"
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
  explicit PoolRun(host::WorkerPool::Options options = {}, std::function<void()> on_drained = {})
      : log(std::make_shared<LogCapture>()),
        pool(std::make_shared<spdlog::logger>("pool", log), options, std::move(on_drained)) {}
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

// Generous: some of these wait for the pool's own timers.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  return testing_support::eventually(condition, timeout);
}

#ifdef __linux__
// The ids of this process's threads.
std::set<std::string> thread_ids() {
  std::set<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(entry.path().filename().string());
  return ids;
}

// How often the thread has given up the processor of its own accord (each wake-up from a
// wait ends in one); -1 when it has gone.
long voluntary_switches(const std::string& id) {
  std::ifstream status("/proc/self/task/" + id + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}
#endif

// Countdowns the tasks touch are declared before the PoolRun, so they outlive its workers.

TEST(WorkerPool, TasksStartInTheOrderTheyWerePosted) {
  std::mutex mutex;
  std::vector<int> order;
  Countdown done(100);
  PoolRun run({.max_threads = 1});  // one worker: start order is run order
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
  constexpr int BLOCKED_TASKS = 20;
  Countdown all_blocked(BLOCKED_TASKS);
  Countdown quick_ran(1);
  PoolRun run;
  for (int i = 0; i < BLOCKED_TASKS; ++i) {
    run.pool.post([&] {
      all_blocked.count_down();
      run.block();
    });
  }
  ASSERT_TRUE(all_blocked.wait()) << "each blocked task needs a thread of its own";
  run.pool.post([&] { quick_ran.count_down(); });
  ASSERT_TRUE(quick_ran.wait());
  EXPECT_EQ(run.pool.thread_count(), BLOCKED_TASKS + 1u);
}

TEST(WorkerPool, IdleWorkersAreReused) {
  PoolRun run;
  for (int i = 0; i < 50; ++i) {
    auto done = std::make_shared<Countdown>(1);
    run.pool.post([done] { done->count_down(); });
    ASSERT_TRUE(done->wait());
    // The task has run; its worker goes back to waiting a moment later.
    eventually([&] { return run.pool.idle_count() >= 1; }, 5s);
  }
  EXPECT_EQ(run.pool.thread_count(), 1u);
}

TEST(WorkerPool, AtTheCapTasksWaitAndAWarningIsLogged) {
  Countdown both_blocked(2);
  Countdown third_done(1);
  std::atomic<bool> third_ran{false};
  PoolRun run({.max_threads = 2});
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
  PoolRun run({.max_threads = 1});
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
  PoolRun run({.max_threads = 1});
  run.pool.post([&] {
    started.count_down();
    run.block();
    std::this_thread::sleep_for(20ms);
    running_finished = true;
  });
  run.pool.post([&] { queued_ran = true; });
  ASSERT_TRUE(started.wait());
  testing_support::JoiningThread opener([&] {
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

TEST(WorkerPool, ATaskBehindOneThatTurnsOutLongStillGetsAWorker) {
  // The pool has just made progress when these are posted, so it waits a moment before it
  // grows; then it must see that the worker it has is stuck.
  Countdown quick_ran(1);
  std::atomic<bool> long_finished{false};
  PoolRun run;
  run.pool.post([] {});
  run.pool.post([&] {
    run.block();
    long_finished = true;
  });
  run.pool.post([&] { quick_ran.count_down(); });
  ASSERT_TRUE(quick_ran.wait());
  EXPECT_FALSE(long_finished);
}

TEST(WorkerPool, ABurstOfShortTasksRunsOnTheWorkersThereAre) {
  constexpr int TASKS = 10000;
  struct Case {
    std::chrono::milliseconds stall_time;
    std::size_t most_threads;
  };
  // With a long stall time only a worker kept off the processor that long adds a thread; the
  // default's figure depends on the machine's load and is only reported.
  const Case cases[] = {{100ms, 4}, {host::WorkerPoolOptions{}.stall_time, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stall_time.count());
    Countdown done(TASKS);
    PoolRun run({.stall_time = c.stall_time});
    for (int i = 0; i < TASKS; ++i)
      run.pool.post([&] { done.count_down(); });
    ASSERT_TRUE(done.wait(60s));
    std::cout << "[ figure ] " << TASKS << " short tasks posted at once, stall time "
              << c.stall_time.count() << " ms: " << run.pool.thread_count() << " workers\n";
    EXPECT_LE(run.pool.thread_count(), c.most_threads);
  }
}

TEST(WorkerPool, WorkersBeyondTheFloorEndWhenIdleAndTheRestSleepWithoutATimeout) {
  constexpr std::size_t BUSY_TASKS = 20;
  constexpr auto IDLE_TIMEOUT = 100ms;
#ifdef __linux__
  // ThreadSanitizer starts a helper thread of its own with the program's first thread; it
  // must be among those already there.
  std::thread([] {}).join();
  const std::set<std::string> before = thread_ids();
#endif
  Countdown all_blocked(BUSY_TASKS);
  Countdown later_ran(1);
  PoolRun run({.min_threads = 2, .idle_timeout = IDLE_TIMEOUT});
  for (std::size_t i = 0; i < BUSY_TASKS; ++i) {
    run.pool.post([&] {
      all_blocked.count_down();
      run.block();
    });
  }
  ASSERT_TRUE(all_blocked.wait());
  EXPECT_EQ(run.pool.thread_count(), BUSY_TASKS);
  run.open();
  EXPECT_TRUE(eventually([&] { return run.pool.thread_count() == 2; }))
      << run.pool.thread_count() << " workers left";
#ifdef __linux__
  // Ended threads leave /proc/self/task a moment after they return. What is left of the pool:
  // the two workers and the watcher.
  std::set<std::string> pool_threads;
  EXPECT_TRUE(eventually([&] {
    pool_threads.clear();
    for (const auto& id : thread_ids())
      if (!before.contains(id)) pool_threads.insert(id);
    return pool_threads.size() == 3;
  })) << pool_threads.size()
      << " threads of the pool left";
  // A worker that was waiting to end when the pool reached the floor wakes once more; after
  // that no thread of the pool wakes again.
  const auto switches = [&] {
    std::vector<long> counts;
    for (const auto& id : pool_threads)
      counts.push_back(voluntary_switches(id));
    return counts;
  };
  std::vector<long> last = switches();
  EXPECT_TRUE(eventually([&] {
    std::this_thread::sleep_for(5 * IDLE_TIMEOUT);
    const std::vector<long> now = switches();
    return std::exchange(last, now) == now;
  })) << "an idle thread of the pool keeps waking up";
#endif
  run.pool.post([&] { later_ran.count_down(); });
  EXPECT_TRUE(later_ran.wait());
}

TEST(WorkerPool, PostSaysHoldOffAboveTheHighMarkAndTheDrainIsSignalledOnceAtTheLowMark) {
  std::atomic<int> drained{0};
  std::atomic<std::size_t> pending_when_drained{0};
  std::atomic<host::WorkerPool*> pool{nullptr};
  Countdown blocked(1);
  Countdown all_ran(7);
  PoolRun run({.max_threads = 1, .backlog_high = 4, .backlog_low = 1}, [&] {
    ++drained;
    pending_when_drained = pool.load()->pending();
    throw std::runtime_error("drained callback failed");
  });
  pool = &run.pool;
  run.pool.post([&] {
    blocked.count_down();
    run.block();
    all_ran.count_down();
  });
  ASSERT_TRUE(blocked.wait());
  std::vector<bool> answers;
  for (int i = 0; i < 6; ++i)
    answers.push_back(run.pool.post([&] { all_ran.count_down(); }));
  EXPECT_EQ(answers, (std::vector<bool>{true, true, true, true, false, false}));
  EXPECT_EQ(run.pool.pending(), 6u);
  EXPECT_TRUE(run.pool.backlogged());
  run.open();
  ASSERT_TRUE(all_ran.wait());
  EXPECT_EQ(drained, 1);
  EXPECT_EQ(pending_when_drained, 1u);
  EXPECT_FALSE(run.pool.backlogged());
  EXPECT_TRUE(run.log->contains(
      "error|Exception in the worker pool's drained callback: drained callback failed"));
  EXPECT_TRUE(run.pool.post([] {}));
}

}  // namespace

// Processors as the pool sees them: the poster's is set by the test, and every placement of
// every thread is recorded.
class FakeCpus : public host::WakeCpus {
 public:
  static constexpr int ANY = ANY_CPU;

  std::atomic<int> poster_cpu{ANY};

  int current_cpu() override { return poster_cpu; }
  Thread this_thread() override {
    static std::atomic<Thread> next{1};
    thread_local const Thread id = next++;
    return id;
  }
  void wake_on(Thread thread, int cpu) override {
    std::lock_guard lock(mutex_);
    placements_[thread].push_back(cpu);
    if (cpu == ANY && thread != this_thread()) ++let_go_by_others_;
  }

  // Where `thread` was placed, in order.
  std::vector<int> placements(Thread thread) {
    std::lock_guard lock(mutex_);
    return placements_[thread];
  }
  int bound(Thread thread) {
    const auto all = placements(thread);
    return all.empty() ? ANY : all.back();
  }
  // The threads with a placement.
  std::vector<Thread> threads() {
    std::lock_guard lock(mutex_);
    std::vector<Thread> all;
    for (const auto& [thread, cpus] : placements_)
      all.push_back(thread);
    return all;
  }
  // Times a thread was let go by another thread: a waiting worker released by a poster.
  int let_go_by_others() {
    std::lock_guard lock(mutex_);
    return let_go_by_others_;
  }

 private:
  std::mutex mutex_;
  std::map<Thread, std::vector<int>> placements_;
  int let_go_by_others_ = 0;
};

// What a task saw of its own placement when it ran.
struct Seen {
  host::WakeCpus::Thread thread = 0;
  std::vector<int> placements;
};

TEST(WorkerPoolPlacement, AnIdleWorkerWaitsOnThePostersProcessorFollowsItAndRunsFree) {
  const auto cpus = std::make_shared<FakeCpus>();
  PoolRun run({.max_threads = 1, .min_threads = 1, .wake_cpus = cpus});
  // Posts a task from `cpu` and returns what it saw once its worker waits again.
  const auto press = [&](int cpu) {
    cpus->poster_cpu = cpu;
    // The task's own, so that they outlive it whatever the test does.
    auto seen = std::make_shared<Seen>();
    auto done = std::make_shared<Countdown>(1);
    run.pool.post([cpus, seen, done] {
      seen->thread = cpus->this_thread();
      seen->placements = cpus->placements(seen->thread);
      done->count_down();
    });
    EXPECT_TRUE(done->wait());
    EXPECT_TRUE(eventually([&] {
      return run.pool.idle_count() == 1 && cpus->bound(seen->thread) == cpus->poster_cpu;
    })) << "the worker waits bound to "
        << cpus->bound(seen->thread);
    return *seen;
  };
  const int ANY = FakeCpus::ANY;
  // A new worker runs where it was started; once idle it waits on the poster's processor.
  EXPECT_EQ(press(3).placements, std::vector<int>{});
  // Woken there, it is let go before its task starts, and waits there again after.
  EXPECT_EQ(press(3).placements, (std::vector<int>{3, ANY}));
  // The poster moved: the waiting worker is moved to it before it is woken.
  const Seen moved = press(5);
  EXPECT_EQ(moved.placements, (std::vector<int>{3, ANY, 3, 5, ANY}));
  EXPECT_EQ(cpus->placements(moved.thread), (std::vector<int>{3, ANY, 3, 5, ANY, 5}));
  // A poster whose processor cannot be told leaves the worker free.
  EXPECT_EQ(press(ANY).placements, (std::vector<int>{3, ANY, 3, 5, ANY, 5, ANY}));
  EXPECT_EQ(cpus->bound(moved.thread), ANY);
  EXPECT_EQ(cpus->let_go_by_others(), 1);  // that last move only
}

TEST(WorkerPoolPlacement, AQueueLetsTheWaitingWorkersGoAndNoTaskRunsBound) {
  // Tasks posted faster than the workers wake queue up while some of them still wait: those
  // are let go by the poster. That the workers are slower than the posts is likely, not
  // certain, so the burst is tried a few times.
  constexpr std::size_t WORKERS = 8;
  constexpr int TASKS = 64;
  const auto cpus = std::make_shared<FakeCpus>();
  cpus->poster_cpu = 2;
  auto ran_bound = std::make_shared<std::atomic<int>>(0);
  PoolRun run({.max_threads = WORKERS, .min_threads = WORKERS, .wake_cpus = cpus});
  // Each task owns what it touches, so that nothing goes before the task has returned.
  const auto task = [cpus, ran_bound](const std::shared_ptr<Countdown>& done) {
    return [cpus, ran_bound, done] {
      if (cpus->bound(cpus->this_thread()) != FakeCpus::ANY) ++*ran_bound;
      done->count_down();
    };
  };
  {
    // The workers started, each held until all are, then waiting on processor 2.
    auto all_started = std::make_shared<Countdown>(WORKERS);
    auto done = std::make_shared<Countdown>(WORKERS);
    for (std::size_t i = 0; i < WORKERS; ++i)
      run.pool.post([all_started, then = task(done)] {
        all_started->count_down();
        all_started->wait();
        then();
      });
    ASSERT_TRUE(done->wait());
  }
  for (int round = 0; round < 20 && cpus->let_go_by_others() == 0; ++round) {
    ASSERT_TRUE(eventually([&] {
      const auto threads = cpus->threads();
      return run.pool.idle_count() == WORKERS && threads.size() == WORKERS &&
             std::all_of(threads.begin(), threads.end(),
                         [&](auto thread) { return cpus->bound(thread) == 2; });
    })) << "the workers wait on the poster's processor between bursts";
    auto done = std::make_shared<Countdown>(TASKS);
    for (int i = 0; i < TASKS; ++i)
      run.pool.post(task(done));
    ASSERT_TRUE(done->wait());
  }
  EXPECT_GT(cpus->let_go_by_others(), 0);
  EXPECT_EQ(*ran_bound, 0);
}

#ifdef __linux__
std::string allowed_cpus(const std::string& thread_id) {
  std::ifstream status("/proc/self/task/" + thread_id + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Cpus_allowed_list:", 0) == 0)
      return line.substr(line.find_first_not_of(" \t", 18));
  }
  return "?";
}

TEST(WorkerPoolPlacement, OnLinuxAnIdleWorkerIsBoundToOneProcessorAndRunsOnTheProcessStartSet) {
  std::thread([] {}).join();  // ThreadSanitizer's own helper thread, before `before`
  const std::set<std::string> before = thread_ids();
  const std::string started_with = allowed_cpus(std::to_string(gettid()));
  const auto cpus = host::system_wake_cpus();
  ASSERT_NE(cpus, nullptr);
  PoolRun run({.max_threads = 1, .min_threads = 1, .wake_cpus = cpus});
  for (int i = 0; i < 2; ++i) {
    auto running_on = std::make_shared<std::string>();
    auto done = std::make_shared<Countdown>(1);
    run.pool.post([running_on, done] {
      *running_on = allowed_cpus(std::to_string(gettid()));
      done->count_down();
    });
    ASSERT_TRUE(done->wait());
    EXPECT_EQ(*running_on, started_with);
  }
  std::string worker;
  ASSERT_TRUE(eventually([&] {
    for (const auto& id : thread_ids())
      if (!before.contains(id)) worker = id;
    const std::string allowed = allowed_cpus(worker);
    return run.pool.idle_count() == 1 && allowed.find_first_of(",-") == std::string::npos;
  })) << "the idle worker may run on "
      << allowed_cpus(worker);
  // Bound or not, an idle worker does not wake.
  const long switches = voluntary_switches(worker);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(voluntary_switches(worker), switches);
}
#endif
