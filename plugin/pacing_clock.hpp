// The clock push-to-talk paces its release by, and its sleep: the steady clock in a run, a
// clock the test moves in tests, so that pacing is tested without real seconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace quellbox {

class PacingClock {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~PacingClock() = default;
  virtual Clock::time_point now() = 0;
  // Sleeps until `deadline` or until `done()`, which is checked first and whenever `wake` is
  // notified. `lock` is held on entry and on return, and released while sleeping.
  virtual void sleep_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                           Clock::time_point deadline, const std::function<bool()>& done) = 0;
};

class SteadyPacingClock final : public PacingClock {
 public:
  Clock::time_point now() override { return Clock::now(); }
  void sleep_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                   Clock::time_point deadline, const std::function<bool()>& done) override {
    wake.wait_until(lock, deadline, done);
  }
};

}  // namespace quellbox
