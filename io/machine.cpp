#include "io/machine.hpp"

#include <random>

#include "io/interrupt_signals.hpp"
#include "io/tcp_stream.hpp"

namespace io {

std::unique_ptr<Connector> SystemMachine::connector() {
  return std::make_unique<TcpConnector>(loop_);
}

std::unique_ptr<Signals> SystemMachine::watch_signals() {
  return std::make_unique<InterruptSignals>(loop_);
}

// The platform's entropy source, once per connection, so that a frame costs no system call.
std::array<std::uint32_t, 8> SystemMachine::entropy() {
  std::random_device source;
  std::array<std::uint32_t, 8> words{};
  for (auto& word : words)
    word = source();
  return words;
}

}  // namespace io
