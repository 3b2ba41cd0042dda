// The signals a console program gets. The requests to stop: Ctrl-C (SIGINT) and SIGTERM, on
// Windows also Ctrl-Break (SIGBREAK) and closing the console window, logging off or shutting
// down (raised as SIGTERM); connect() owns an InterruptSignals while it runs, and the
// connection only hears of them. And SIGPIPE, which must not end the program.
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

// Makes a write to a pipe or socket whose reader went away fail with EPIPE rather than end the
// process, for the whole process: the plugin's log lines go to standard output, which Touch
// Portal or a shell pipeline may stop reading. (Asio's socket writes already pass
// MSG_NOSIGNAL on Linux and set SO_NOSIGPIPE on Apple systems.) Nothing to do on Windows.
void ignore_broken_pipes();

}  // namespace host
