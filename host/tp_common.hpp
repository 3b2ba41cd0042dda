// What every part of the Touch Portal client shares: where Touch Portal listens and the two
// ways a call can fail. Each part includes this, not the client's header. Plain types: any
// thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace host {

struct Endpoint {
  std::string host = "127.0.0.1";
  std::uint16_t port = 12136;
};

// An update call made while there is no connection to Touch Portal.
struct NotConnected : std::runtime_error {
  NotConnected() : std::runtime_error("not connected to Touch Portal") {}
};

// Thrown by connect() when a signal ended the connection.
struct Interrupted : std::runtime_error {
  enum class By {
    keyboard,     // Ctrl-C (SIGINT), on Windows also Ctrl-Break (SIGBREAK)
    termination,  // SIGTERM, on Windows also closing the console, logging off, shutting down
  };
  explicit Interrupted(By what_by) : std::runtime_error("interrupted"), by(what_by) {}
  By by;
};

}  // namespace host
