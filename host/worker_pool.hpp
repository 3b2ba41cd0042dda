// The threads that run Touch Portal's event handlers. Some handlers keep their thread for a
// long time (the QuellBox link for the whole run, a push-to-talk release for up to a second),
// so a fixed-size pool could leave a button press waiting behind them. This pool grows instead:
// a task that finds no idle worker gets a new one, up to a cap. Idle workers sleep on a
// condition variable and cost nothing.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include <spdlog/fwd.h>

namespace host {

class WorkerPool {
 public:
  static constexpr std::size_t kDefaultMaxThreads = 64;

  explicit WorkerPool(std::shared_ptr<spdlog::logger> log,
                      std::size_t max_threads = kDefaultMaxThreads);
  ~WorkerPool();  // shutdown()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; tasks start in the order they were posted. An exception a task throws is
  // logged and ends only that task. After shutdown() tasks are dropped.
  void post(std::function<void()> task);

  // Drops the tasks that have not started and waits for the running ones. Safe to repeat.
  void shutdown() noexcept;

  // Worker threads alive; they stay until shutdown().
  std::size_t thread_count() const;
  // Of those, the ones waiting for a task.
  std::size_t idle_count() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace host
