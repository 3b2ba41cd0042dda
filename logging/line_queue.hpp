// The one queue between the threads that log and the LogWriter's writer thread, bounded in
// bytes. push() from any thread; pop() from the writer thread; close() from the LogWriter's
// owner. The lock is held only to push or pop, never while a line is written.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "logging/log_line.hpp"

namespace logging {

class LineQueue {
 public:
  explicit LineQueue(std::size_t capacity_bytes) : capacity_bytes_(capacity_bytes) {}

  // Queues the line, or drops it: counted when the queue is full, silently once closed.
  void push(LogLine line);

  struct Taken {
    std::uint64_t dropped = 0;    // lines dropped just before `line`
    std::optional<LogLine> line;  // none for the lines dropped after the last one queued
  };
  // Waits for a line or a drop. Nothing when the writer is to stop: closed, and empty or past
  // the close's deadline.
  std::optional<Taken> pop();

  // Takes no more lines; what is queued is popped until `deadline`.
  void close(std::chrono::steady_clock::time_point deadline);
  bool closed() const { return closed_.load(std::memory_order_relaxed); }

 private:
  // Each drop is told where it happened, before the line that came after it.
  struct Queued {
    LogLine line;
    std::uint64_t dropped_before = 0;
  };
  static std::size_t cost(const LogLine& line) { return sizeof(Queued) + line.text.size(); }

  const std::size_t capacity_bytes_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Queued> lines_;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
  std::atomic<bool> closed_{false};
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace logging
