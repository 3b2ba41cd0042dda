#include "io/interrupt_signals.hpp"

#include <csignal>
#include <utility>

#ifdef _WIN32
#include <windows.h>  // after Asio's headers, which set it up for Winsock
#endif

namespace io {

namespace {

#ifdef _WIN32
// Closing the console window, logging off and shutting down reach a console program as control
// events, which the C runtime does not turn into signals (it does so only for Ctrl-C and
// Ctrl-Break). They are raised as SIGTERM here, so the connection ends as it does on Ctrl-C.
// The system ends the process as soon as this handler returns (and after a few seconds in any
// case), so the handler never returns: the process ends when the program's shutdown is done.
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      std::raise(SIGTERM);
      ::Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;  // the C runtime's handler raises SIGINT or SIGBREAK
  }
}

void watch_console_events() {
  static const bool installed = ::SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
  static_cast<void>(installed);
}
#else
void watch_console_events() {}
#endif

}  // namespace

// On Linux and macOS, Ctrl-C and kill arrive as SIGINT and SIGTERM, which Asio's signal_set
// catches the same way on both; Windows raises them from console events (above).
InterruptSignals::InterruptSignals(boost::asio::io_context& io) : signals_(io, SIGINT, SIGTERM) {
#ifdef SIGBREAK
  signals_.add(SIGBREAK);  // Ctrl-Break in a Windows console
#endif
}

void InterruptSignals::async_wait(std::function<void(int signal)> handler) {
  watch_console_events();
  signals_.async_wait(
      [handler = std::move(handler)](const boost::system::error_code& ec, int signal) {
        if (!ec) handler(signal);
      });
}

}  // namespace io
