#include "host/worker_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

namespace host {

namespace {

using Clock = std::chrono::steady_clock;

WorkerPoolOptions checked(WorkerPoolOptions o) {
  o.max_threads = std::max<std::size_t>(o.max_threads, 1);
  o.min_threads = std::min(o.min_threads, o.max_threads);
  if (o.backlog_high > 0) o.backlog_low = std::min(o.backlog_low, o.backlog_high - 1);
  return o;
}

thread_local const void* current_pool = nullptr;  // the State whose worker this thread is

}  // namespace

// Shared with the threads, so that a worker which outlives the pool object (shutdown() called
// from inside a task, which cannot join itself) still finds its state.
struct WorkerPool::State : std::enable_shared_from_this<State> {
  State(std::shared_ptr<spdlog::logger> logger, const Options& o, std::function<void()> drained)
      : log(std::move(logger)),
        options(checked(o)),
        on_drained(std::move(drained)),
        last_progress(Clock::now() - options.stall_time) {}

  void work();
  void watch();

  // Where a waiting worker wakes: the processor it is bound to, ANY_CPU when it is free.
  struct Waiter {
    WakeCpus::Thread thread = 0;
    int cpu = WakeCpus::ANY_CPU;
  };

  // --- With the lock held. ---

  // Queued tasks that no idle or starting worker is coming for.
  bool unserved() const { return queue.size() > idle + starting; }
  bool at_cap() const { return threads.size() >= options.max_threads; }
  bool stalled(Clock::time_point now) const { return now - last_progress >= options.stall_time; }
  // A new worker; false when the system would not start one (the reason, the first time since
  // the last success, in `error`).
  bool spawn(std::string& error);
  bool start_watcher(std::string& error);
  // The calling worker leaves the pool; returns with the lock released.
  void retire(std::unique_lock<std::mutex>& lock);
  // A task was posted from `cpu`: the waiting workers wake there, or anywhere once a queue
  // builds up.
  void place_waiters(int cpu);

  const std::shared_ptr<spdlog::logger> log;
  const Options options;
  const std::function<void()> on_drained;
  WakeCpus* const cpus = options.wake_cpus.get();

  std::mutex mutex;
  std::condition_variable wake;          // a task was queued, or the pool stops
  std::condition_variable watcher_wake;  // a task waits unserved, or the pool stops
  std::condition_variable stopped;       // the threads have been joined
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> threads;    // the workers
  std::vector<Waiter*> waiters;        // the workers waiting on `wake`, when placing them
  int poster_cpu = WakeCpus::ANY_CPU;  // where the last task was posted from
  std::thread last_retired;            // ended, joined by the next to end or at shutdown
  std::thread watcher;
  // Workers waiting on `wake` that have not yet taken a task.
  std::size_t idle = 0;
  // Workers started that have not yet reached their first task or wait.
  std::size_t starting = 0;
  // A task was taken up or finished, or a worker started.
  Clock::time_point last_progress;
  bool watcher_asleep = false;  // waiting with no timeout: posts must wake it
  bool backlogged = false;      // went over backlog_high, not yet down to backlog_low
  bool stopping = false;
  bool joined = false;
  bool warned_at_cap = false;       // logged once until a worker falls idle again
  bool warned_start_error = false;  // logged once until a thread starts again
};

void WorkerPool::State::work() {
  current_pool = this;
  Waiter me{.thread = cpus != nullptr ? cpus->this_thread() : 0};
  std::unique_lock lock(mutex);
  --starting;
  for (;;) {
    const auto retire_at = Clock::now() + options.idle_timeout;
    while (queue.empty() && !stopping) {
      if (cpus != nullptr && me.cpu != poster_cpu) {
        // Not under the lock: the move to that processor may have to wait for it.
        const int cpu = poster_cpu;
        lock.unlock();
        cpus->wake_on(me.thread, cpu);
        lock.lock();
        me.cpu = cpu;
        continue;  // the queue and the poster's processor may have changed meanwhile
      }
      ++idle;
      warned_at_cap = false;
      if (cpus != nullptr) waiters.push_back(&me);
      bool timed_out = false;
      if (threads.size() > options.min_threads) {
        timed_out = wake.wait_until(lock, retire_at) == std::cv_status::timeout;
      } else {
        wake.wait(lock);
      }
      if (cpus != nullptr) std::erase(waiters, &me);
      --idle;
      if (timed_out && queue.empty() && !stopping && threads.size() > options.min_threads) {
        return retire(lock);
      }
    }
    if (stopping) return;
    std::function<void()> task = std::move(queue.front());
    queue.pop_front();
    last_progress = Clock::now();
    const bool drained = backlogged && queue.size() <= options.backlog_low;
    if (drained) backlogged = false;
    lock.unlock();
    // Out of `waiters`, so only this thread places it now.
    if (me.cpu != WakeCpus::ANY_CPU) {
      cpus->wake_on(me.thread, WakeCpus::ANY_CPU);
      me.cpu = WakeCpus::ANY_CPU;
    }
    if (drained && on_drained) {
      try {
        on_drained();
      } catch (const std::exception& e) {
        log->error("Exception in the worker pool's drained callback: {}", e.what());
      }
    }
    try {
      task();
    } catch (const std::exception& e) {
      log->error("Exception in worker task: {}", e.what());
    } catch (...) {
      log->error("Exception in worker task: {}", "unknown exception");
    }
    task = nullptr;  // the task's captures go before the lock is taken again
    lock.lock();
    last_progress = Clock::now();
  }
}

void WorkerPool::State::watch() {
  std::unique_lock lock(mutex);
  bool start_failed = false;  // then the next post is the time to try again
  while (!stopping) {
    if (start_failed || !unserved() || at_cap()) {
      watcher_asleep = true;
      watcher_wake.wait(lock);
      watcher_asleep = false;
      start_failed = false;
      continue;
    }
    if (!stalled(Clock::now())) {
      watcher_wake.wait_until(lock, last_progress + options.stall_time);
      continue;
    }
    std::string error;
    start_failed = !spawn(error);
    if (!error.empty()) {
      lock.unlock();
      log->error("Cannot start a worker thread: {}", error);
      lock.lock();
    }
  }
}

bool WorkerPool::State::spawn(std::string& error) {
  try {
    threads.emplace_back([self = shared_from_this()] { self->work(); });
  } catch (const std::exception& e) {
    // The task stays queued for the next worker that falls idle or starts.
    if (!warned_start_error) error = e.what();
    warned_start_error = true;
    return false;
  }
  warned_start_error = false;
  ++starting;
  last_progress = Clock::now();
  return true;
}

bool WorkerPool::State::start_watcher(std::string& error) {
  if (watcher.joinable()) return true;
  try {
    watcher = std::thread([self = shared_from_this()] { self->watch(); });
    return true;
  } catch (const std::exception& e) {
    if (!warned_start_error) error = e.what();
    warned_start_error = true;
    return false;
  }
}

void WorkerPool::State::retire(std::unique_lock<std::mutex>& lock) {
  const auto self = std::find_if(threads.begin(), threads.end(), [](const std::thread& t) {
    return t.get_id() == std::this_thread::get_id();
  });
  std::thread earlier = std::move(last_retired);
  if (self != threads.end()) {
    last_retired = std::move(*self);
    threads.erase(self);
  }
  lock.unlock();
  if (earlier.joinable()) earlier.join();  // it has left its loop; this takes a moment at most
}

void WorkerPool::State::place_waiters(int cpu) {
  poster_cpu = cpu;
  const int wake_cpu = queue.size() >= SPREADING_QUEUE ? WakeCpus::ANY_CPU : cpu;
  for (Waiter* w : waiters) {
    if (w->cpu == wake_cpu) continue;
    cpus->wake_on(w->thread, wake_cpu);
    w->cpu = wake_cpu;
  }
}

WorkerPool::WorkerPool(std::shared_ptr<spdlog::logger> log, Options options,
                       std::function<void()> on_drained)
    : state_(std::make_shared<State>(std::move(log), options, std::move(on_drained))) {}

WorkerPool::~WorkerPool() {
  shutdown();
}

bool WorkerPool::post(std::function<void()> task) {
  State& s = *state_;
  bool at_cap = false;
  bool wake_watcher = false;
  bool keep_posting = true;
  std::string start_error;
  const int cpu = s.cpus != nullptr ? s.cpus->current_cpu() : WakeCpus::ANY_CPU;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopping) return true;
    s.queue.push_back(std::move(task));
    if (s.cpus != nullptr) s.place_waiters(cpu);
    if (s.options.backlog_high > 0 && s.queue.size() > s.options.backlog_high) {
      s.backlogged = true;
    }
    keep_posting = !s.backlogged;
    if (s.unserved()) {
      if (s.at_cap()) {
        at_cap = !s.warned_at_cap;
        s.warned_at_cap = true;
      } else if (s.idle + s.starting == 0 && s.stalled(Clock::now())) {
        s.spawn(start_error);
      } else if (!s.start_watcher(start_error)) {
        s.spawn(start_error);  // no one to look again later: grow now, as in a stall
      } else if (s.watcher_asleep) {
        s.watcher_asleep = false;
        wake_watcher = true;
      }
    }
  }
  s.wake.notify_one();
  if (wake_watcher) s.watcher_wake.notify_one();
  if (at_cap) {
    s.log->warn("All {} worker threads are busy; the event waits for one of them",
                s.options.max_threads);
  }
  if (!start_error.empty()) s.log->error("Cannot start a worker thread: {}", start_error);
  return keep_posting;
}

void WorkerPool::shutdown() noexcept {
  State& s = *state_;
  std::vector<std::thread> threads;
  std::thread retired;
  std::thread watcher;
  std::deque<std::function<void()>> dropped;
  {
    std::unique_lock lock(s.mutex);
    if (s.stopping) {
      // Another caller is joining; wait for it so that every caller returns after the end,
      // unless this is one of the workers being joined.
      if (current_pool != &s) s.stopped.wait(lock, [&] { return s.joined; });
      return;
    }
    s.stopping = true;
    threads.swap(s.threads);
    retired = std::move(s.last_retired);
    watcher = std::move(s.watcher);
    dropped.swap(s.queue);
  }
  s.wake.notify_all();
  s.watcher_wake.notify_all();
  dropped.clear();
  for (std::thread& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // a task shut the pool down; it ends on its own when the task returns
    } else {
      t.join();
    }
  }
  if (retired.joinable()) retired.join();
  if (watcher.joinable()) watcher.join();
  {
    std::lock_guard lock(s.mutex);
    s.joined = true;
  }
  s.stopped.notify_all();
}

std::size_t WorkerPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads.size();
}

std::size_t WorkerPool::idle_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle;
}

std::size_t WorkerPool::pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

bool WorkerPool::backlogged() const {
  std::lock_guard lock(state_->mutex);
  return state_->backlogged;
}

}  // namespace host
