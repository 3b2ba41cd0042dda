// What the plugin writes on a connection to QuellBox, read as QuellBox reads it: the HTTP
// upgrade request, then masked frames, unmasked. For the simulated QuellBox and for the
// simulator's record of what was written. Threads: the simulator's.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

class ClientWire {
 public:
  struct Frame {
    unsigned char opcode = 0;  // 0x1 text, 0x8 close, 0x9 ping, 0xA pong
    std::string payload;       // unmasked
  };

  void feed(std::string_view bytes);

  // The upgrade request, once whole; its Sec-WebSocket-Key.
  const std::optional<std::string>& request() const { return request_; }
  std::string key() const;
  // The request with its key left out: the one part of the bytes no seed decides (Beast
  // draws it from a generator of its own, seeded once per process).
  std::string request_without_key() const;
  // Frames decoded and not yet taken.
  std::deque<Frame>& frames() { return frames_; }
  // The bytes could not be read as frames: an unmasked or oversized frame.
  bool broken() const { return broken_; }

 private:
  void decode();

  std::string buffer_;
  std::optional<std::string> request_;
  std::deque<Frame> frames_;
  bool broken_ = false;
};

}  // namespace sim
