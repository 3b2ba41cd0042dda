// The threads that run Touch Portal's event handlers: an elastic FIFO pool. Tasks start in the
// order posted. Some handlers keep their thread for a long time (the QuellBox link for the
// whole run, a push-to-talk release for up to a second), so a fixed-size pool could leave a
// button press waiting behind them: this one grows while long handlers hold its workers,
// retires the extra workers once idle, and reports when its backlog passes a high and a low
// mark, so that the connection can hold back a peer that floods it.
//
// - Growing. A queued task that no idle (or just started) worker is coming for gets a new
//   worker once the pool has made no progress (no task taken up or finished) for `stall_time`.
//   Workers that keep finishing tasks reach the queued ones soon, so a burst of short presses
//   runs on the workers there are; workers that finish nothing are in long handlers, and the
//   task must not wait for them. While tasks wait so, a watcher thread makes the check, at most
//   once per stall_time and one new worker per check; with nothing waiting it sleeps without a
//   timeout. A press behind long handlers thus starts within about stall_time (1 ms) per task
//   queued ahead of it.
// - Shrinking. Workers beyond `min_threads` that have been idle for `idle_timeout` end (and
//   are joined by the next one to end, or at shutdown). At min_threads idle workers wait on a
//   condition variable without a timeout and cost nothing.
// - Backpressure. With `backlog_high` set, post() tells its caller to hold off while more than
//   that many tasks wait to start, and `on_drained` tells it when they are down to
//   `backlog_low`, so that a peer that floods the plugin is slowed down instead of growing the
//   queue.
// - Placement. With `wake_cpus` set, an idle worker waits bound to the processor that last
//   posted (the reader of Touch Portal's socket, which goes back to waiting right after), where
//   waking it costs least, and follows that processor when it changes. Once woken and running,
//   a worker is let go to every allowed processor before its task starts, so that the system
//   can move it should something else keep that processor busy. With SPREADING_QUEUE or more
//   tasks waiting the idle workers are let go at once: a burst spreads over the processors
//   instead of queueing on the reader's. Nothing spins and no timer runs for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include <spdlog/fwd.h>

#include "host/wake_cpus.hpp"

namespace host {

struct WorkerPoolOptions {
  std::size_t max_threads = 64;
  std::size_t min_threads = 2;  // kept however long they are idle
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds stall_time = std::chrono::milliseconds(1);
  // Off when 0. backlog_low below backlog_high.
  std::size_t backlog_high = 0;
  std::size_t backlog_low = 0;
  // Off when null (system_wake_cpus() is null where the platform has no placement).
  std::shared_ptr<WakeCpus> wake_cpus = nullptr;
};

class WorkerPool {
 public:
  using Options = WorkerPoolOptions;
  // From this many tasks waiting, idle workers wake wherever the system puts them.
  static constexpr std::size_t SPREADING_QUEUE = 4;

  // `on_drained` runs on a worker thread, outside the pool's lock (see post()).
  explicit WorkerPool(std::shared_ptr<spdlog::logger> log, Options options = {},
                      std::function<void()> on_drained = {});
  ~WorkerPool();  // shutdown()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; tasks start in the order they were posted. An exception a task throws is
  // logged and ends only that task. After shutdown() tasks are dropped.
  // The task is always queued; false says the backlog is over backlog_high and the caller
  // should post no more until on_drained is called, once, when the backlog is down to
  // backlog_low.
  bool post(std::function<void()> task);

  // Drops the tasks that have not started and waits for the running ones. Safe to repeat.
  void shutdown() noexcept;

  // Worker threads alive (the watcher is not one of them).
  std::size_t thread_count() const;
  // Of those, the ones waiting for a task.
  std::size_t idle_count() const;
  // Tasks queued and not yet started.
  std::size_t pending() const;
  // post() would return false: the backlog went over backlog_high and is not yet down to
  // backlog_low.
  bool backlogged() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace host
