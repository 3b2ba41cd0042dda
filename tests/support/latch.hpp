// A single-use countdown, as std::latch is, on a mutex and a condition variable: the
// libstdc++ of g++ 12 waits on platforms without a futex (mingw-w64) by checking the count and
// then blocking outside the notifier's lock, so a count_down() between the two is lost and
// the waiter sleeps for ever.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace testing_support {

class Latch {
 public:
  explicit Latch(std::ptrdiff_t count) : count_(count) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void count_down() {
    {
      std::lock_guard lock(mutex_);
      if (count_ > 0) --count_;
    }
    changed_.notify_all();
  }

  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::ptrdiff_t count_;
};

}  // namespace testing_support
