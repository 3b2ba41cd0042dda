/*
 * Passes log lines between threads under one mutex, charging each line's cost on push and
 * refunding it on pop; drops are counted and handed over with the next line accepted, or alone
 * once the queue is empty.
 */
#include "logging/line_queue.hpp"

#include <utility>

namespace logging {

void LineQueue::push(LogLine line) {
  {
    const std::lock_guard lock(mutex_);
    if (closed()) return;
    if (bytes_ + cost(line) > capacity_bytes_) {
      ++dropped_;
      return;
    }
    bytes_ += cost(line);
    // After three drops this line carries 3 and the count restarts at 0.
    lines_.push_back({std::move(line), std::exchange(dropped_, 0)});
  }
  wake_.notify_one();
}

std::optional<LineQueue::Taken> LineQueue::pop() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [this] { return !lines_.empty() || dropped_ > 0 || closed(); });
  const bool out_of_time = closed() && std::chrono::steady_clock::now() >= deadline_;
  if (lines_.empty()) {
    if (dropped_ == 0 || out_of_time) return std::nullopt;  // closed: nothing left to tell
    return Taken{std::exchange(dropped_, 0), std::nullopt};
  }
  if (out_of_time) return std::nullopt;
  auto& front = lines_.front();
  Taken taken{front.dropped_before, std::move(front.line)};
  // Measured on the moved-to line, since the text left in front no longer has a reliable size.
  bytes_ -= cost(*taken.line);
  lines_.pop_front();  // frees each block of the deque once passed: an idle queue is small
  return taken;
}

void LineQueue::close(std::chrono::steady_clock::time_point deadline) {
  {
    const std::lock_guard lock(mutex_);
    deadline_ = deadline;
    // Set under the lock, so pop() cannot miss it between its check and its sleep.
    closed_.store(true, std::memory_order_relaxed);
  }
  wake_.notify_all();
}

}  // namespace logging
