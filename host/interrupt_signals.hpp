// The signals a console program gets. The requests to stop: Ctrl-C (SIGINT) and SIGTERM, on
// Windows also Ctrl-Break (SIGBREAK) and closing the console window, logging off or shutting
// down (raised as SIGTERM); connect() owns an InterruptSignals while it runs, and the
// connection only hears of them.
#pragma once

#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "host/tp_common.hpp"

namespace host {

class InterruptSignals {
 public:
  explicit InterruptSignals(boost::asio::io_context& io);

  // `handler(signal)` runs on the io_context's thread for the first signal that arrives; it
  // does not run if the io_context stops first.
  void async_wait(std::function<void(int signal)> handler);

 private:
  boost::asio::signal_set signals_;
};

// What a signal the InterruptSignals reported asks for.
Interrupted::By interrupted_by(int signal);


}  // namespace host
