// The clock every timer of the plugin runs on: push-to-talk's pacing, the link's reconnection
// wait and the unreachable notification. In a run it is the steady clock and its timers are
// Asio's, on the plugin's loop; tests give a clock they move, so that seconds pass in no time.
//
// Threads: the loop's only. A timer's callback runs on the loop, never inside the call that
// armed or cancelled it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace io {

class Timer {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Timer() = default;  // cancels
  // `due` runs once `at` has come. Replaces the wait in progress, whose callback never runs.
  virtual void wait_until(Clock::time_point at, std::function<void()> due) = 0;
  // The wait in progress ends without its callback, also one whose time has come already.
  virtual void cancel() noexcept = 0;
};

class Timers {
 public:
  using Clock = Timer::Clock;

  virtual ~Timers() = default;
  virtual Clock::time_point now() = 0;
  virtual std::unique_ptr<Timer> timer() = 0;
};

// The steady clock, with Asio's timers on `loop`.
class LoopTimers final : public Timers {
 public:
  explicit LoopTimers(boost::asio::io_context& loop) : loop_(loop) {}
  Clock::time_point now() override { return Clock::now(); }
  std::unique_ptr<Timer> timer() override;

 private:
  boost::asio::io_context& loop_;
};

}  // namespace io
