// What both peers' clients share, Touch Portal's and QuellBox's: where a peer listens, and the
// failure of a call made while there is no connection to it. Plain types: any thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace peer {

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  std::string path = "/";  // the WebSocket's; Touch Portal's plain socket has none
};

// A send or an update call while there is no connection to the peer; each client says which
// peer in the text ("QuellBox websocket is not connected", "not connected to Touch Portal").
struct NotConnected : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace peer
