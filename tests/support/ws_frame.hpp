// Hand-made WebSocket frames from the server side, unmasked as the protocol requires, for a
// fake QuellBox to write verbatim: fragments, pings, frames cut short or over a size cap.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace testing_support::ws_frame {

enum Opcode : unsigned char { continuation = 0x0, text = 0x1, binary = 0x2, ping = 0x9 };
std::string make(Opcode opcode, std::string_view payload, bool fin = true);
inline std::string text_frame(std::string_view payload) {
  return make(text, payload);
}
// Only the header of a frame of `declared_length` bytes, for frames sent in pieces.
std::string header(Opcode opcode, std::uint64_t declared_length, bool fin = true);

}  // namespace testing_support::ws_frame
