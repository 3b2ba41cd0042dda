#include "host/worker_pool.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

namespace host {

// Shared with the worker threads, so that a worker which outlives the pool object (shutdown()
// called from inside a task, which cannot join itself) still finds its state.
struct WorkerPool::State {
  State(std::shared_ptr<spdlog::logger> logger, std::size_t max)
      : log(std::move(logger)), max_threads(max) {}

  void work();

  const std::shared_ptr<spdlog::logger> log;
  const std::size_t max_threads;

  std::mutex mutex;
  std::condition_variable wake;     // a task was queued, or the pool stops
  std::condition_variable stopped;  // the threads have been joined
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> threads;
  // Workers waiting on `wake` that have not yet taken a task. Each queued task beyond this
  // count has no worker coming for it.
  std::size_t idle = 0;
  bool stopping = false;
  bool joined = false;
  bool warned_at_cap = false;  // logged once until a worker falls idle again
};

namespace {
thread_local const void* current_pool = nullptr;  // the State whose worker this thread is
}

void WorkerPool::State::work() {
  current_pool = this;
  std::unique_lock lock(mutex);
  for (;;) {
    while (queue.empty() && !stopping) {
      ++idle;
      warned_at_cap = false;
      wake.wait(lock);
      --idle;
    }
    if (stopping) return;
    std::function<void()> task = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      log->error("Exception in worker task: {}", e.what());
    } catch (...) {
      log->error("Exception in worker task: {}", "unknown exception");
    }
    task = nullptr;  // the task's captures go before the lock is taken again
    lock.lock();
  }
}

WorkerPool::WorkerPool(std::shared_ptr<spdlog::logger> log, std::size_t max_threads)
    : state_(std::make_shared<State>(std::move(log), max_threads == 0 ? 1 : max_threads)) {}

WorkerPool::~WorkerPool() {
  shutdown();
}

void WorkerPool::post(std::function<void()> task) {
  State& s = *state_;
  bool at_cap = false;
  std::string start_error;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopping) return;
    s.queue.push_back(std::move(task));
    if (s.queue.size() > s.idle) {
      if (s.threads.size() < s.max_threads) {
        try {
          s.threads.emplace_back([state = state_] { state->work(); });
        } catch (const std::system_error& e) {
          // The task stays queued for the next worker that falls idle.
          start_error = e.what();
        }
      } else if (!s.warned_at_cap) {
        s.warned_at_cap = true;
        at_cap = true;
      }
    }
  }
  s.wake.notify_one();
  if (at_cap) {
    s.log->warn("All {} worker threads are busy; the event waits for one of them", s.max_threads);
  }
  if (!start_error.empty()) s.log->error("Cannot start a worker thread: {}", start_error);
}

void WorkerPool::shutdown() noexcept {
  State& s = *state_;
  std::vector<std::thread> threads;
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
    dropped.swap(s.queue);
  }
  s.wake.notify_all();
  dropped.clear();
  for (std::thread& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // a task shut the pool down; it ends on its own when the task returns
    } else {
      t.join();
    }
  }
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

}  // namespace host
