// The signals a console program gets. The requests to stop: Ctrl-C (SIGINT) and SIGTERM, on
// Windows also Ctrl-Break (SIGBREAK) and closing the console window, logging off or shutting
// down (raised as SIGTERM); the client holds an InterruptSignals on the loop while a connection
// lives, and the connection only hears of them. Thread: the loop's.
#pragma once

#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "io/machine.hpp"

namespace io {

class InterruptSignals final : public Signals {
 public:
  explicit InterruptSignals(boost::asio::io_context& io);

  // `handler(signal)` runs on the loop's thread for the first signal that arrives; it does not
  // run once this object is gone.
  void async_wait(std::function<void(int signal)> handler) override;

 private:
  boost::asio::signal_set signals_;
};

}  // namespace io
