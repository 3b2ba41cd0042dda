// The operating system's machine (TCP, signals, entropy) with a clock of the test's: a link's
// waits pass in no time while its sockets are real.
#pragma once

#include <memory>

#include "io/machine.hpp"

namespace testing_support {

class ClockMachine final : public io::Machine {
 public:
  ClockMachine(boost::asio::io_context& loop, io::Timers& timers)
      : system_(loop), timers_(timers) {}
  io::Timers& timers() override { return timers_; }
  std::unique_ptr<io::Connector> connector() override { return system_.connector(); }
  std::unique_ptr<io::Signals> watch_signals() override { return system_.watch_signals(); }
  std::array<std::uint32_t, 8> entropy() override { return system_.entropy(); }

 private:
  io::SystemMachine system_;
  io::Timers& timers_;
};

}  // namespace testing_support
