// What the plugin takes from the machine it runs on: the clock its timers run on, the attempts
// that open its two streams, the signals that ask it to stop, and the entropy its WebSocket
// masks are drawn from. In a run all of it is the operating system's (SystemMachine); the
// simulator gives its own, so that a run is drawn from one seed.
//
// Threads: the loop's. What each part returns calls back on the loop, never inside the call.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "io/stream.hpp"
#include "io/timers.hpp"

namespace boost::asio {
class io_context;
}

namespace io {

// Ctrl-C and the like while it lives (interrupt_signals.hpp has the list).
class Signals {
 public:
  virtual ~Signals() = default;  // the handler no longer runs
  // `handler(signal)` runs on the loop for the first signal that arrives.
  virtual void async_wait(std::function<void(int signal)> handler) = 0;
};

class Machine {
 public:
  virtual ~Machine() = default;
  virtual Timers& timers() = 0;
  virtual std::unique_ptr<Connector> connector() = 0;
  virtual std::unique_ptr<Signals> watch_signals() = 0;
  // A fresh seed for a generator of mask keys.
  virtual std::array<std::uint32_t, 8> entropy() = 0;
};

// The operating system's: the steady clock, TCP, the process's signals, std::random_device.
class SystemMachine final : public Machine {
 public:
  explicit SystemMachine(boost::asio::io_context& loop) : loop_(loop), timers_(loop) {}
  Timers& timers() override { return timers_; }
  std::unique_ptr<Connector> connector() override;
  std::unique_ptr<Signals> watch_signals() override;
  std::array<std::uint32_t, 8> entropy() override;

 private:
  boost::asio::io_context& loop_;
  LoopTimers timers_;
};

}  // namespace io
