/*
 * Builds frames byte by byte: header() writes the FIN bit, the opcode and the shortest length form
 * that fits, and make() appends the payload.
 */
#include "ws_frame.hpp"

namespace testing_support::ws_frame {

std::string header(Opcode opcode, std::uint64_t declared_length, bool fin) {
  std::string bytes;
  bytes += static_cast<char>((fin ? 0x80 : 0x00) | opcode);
  // Longer lengths go high byte first: 300 is written as 126, 0x01, 0x2c.
  if (declared_length < 126) {
    bytes += static_cast<char>(declared_length);
  } else if (declared_length <= 0xffff) {
    bytes += static_cast<char>(126);
    bytes += static_cast<char>(declared_length >> 8);
    bytes += static_cast<char>(declared_length & 0xff);
  } else {
    bytes += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8)
      bytes += static_cast<char>((declared_length >> shift) & 0xff);
  }
  return bytes;
}

std::string make(Opcode opcode, std::string_view payload, bool fin) {
  return header(opcode, payload.size(), fin) + std::string(payload);
}

}  // namespace testing_support::ws_frame
