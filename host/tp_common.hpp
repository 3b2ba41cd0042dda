// What every part of the Touch Portal client shares: where Touch Portal listens and the two
// ways a call can fail (peer.hpp's two types, shared with the QuellBox client, and the
// interruption). Each part includes this, not the client's header. Plain types: any thread.
#pragma once

#include <stdexcept>

#include "tables/peer.hpp"

namespace host {

// What an update call made while there is no connection to Touch Portal throws, as
// peer::NotConnected.
inline constexpr char NOT_CONNECTED[] = "not connected to Touch Portal";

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
