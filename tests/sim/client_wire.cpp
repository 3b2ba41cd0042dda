/*
 * Turns the plugin's raw byte stream into one HTTP upgrade request and then unmasked WebSocket
 * frames. Bytes gather in buffer_ across calls, so they may be cut anywhere: each step takes a
 * whole item off the front or waits for more. Once broken_ is set, later input is ignored, while
 * frames already decoded can still be taken.
 */
#include "client_wire.hpp"

#include <cstdint>

namespace sim {

namespace {

constexpr std::string_view KEY_HEADER = "Sec-WebSocket-Key: ";
constexpr std::uint64_t MAX_PAYLOAD = 16 * 1024 * 1024;

}  // namespace

void ClientWire::feed(std::string_view bytes) {
  if (broken_) return;
  buffer_.append(bytes);
  if (!request_) {
    const auto end = buffer_.find("\r\n\r\n");
    if (end == std::string::npos) return;
    request_ = buffer_.substr(0, end + 4);
    buffer_.erase(0, end + 4);
  }
  decode();
}

std::string ClientWire::key() const {
  if (!request_) return {};
  const auto at = request_->find(KEY_HEADER);
  if (at == std::string::npos) return {};
  const auto from = at + KEY_HEADER.size();
  return request_->substr(from, request_->find("\r\n", from) - from);
}

std::string ClientWire::request_without_key() const {
  if (!request_) return {};
  std::string text = *request_;
  const auto value = key();
  // An empty key would be found at position 0 and put "<key>" before the request.
  if (!value.empty()) text.replace(text.find(value), value.size(), "<key>");
  return text;
}

void ClientWire::decode() {
  for (;;) {
    if (buffer_.size() < 2) return;
    const auto b0 = static_cast<unsigned char>(buffer_[0]);
    const auto b1 = static_cast<unsigned char>(buffer_[1]);
    if ((b1 & 0x80) == 0) {
      broken_ = true;  // a client's frames are masked
      return;
    }
    std::size_t at = 2;
    std::uint64_t length = b1 & 0x7f;
    if (length >= 126) {
      // A length of 126 announces 2 more length bytes, 127 announces 8, high byte first: 0x01 0x00
      // gives 256.
      const std::size_t bytes = length == 126 ? 2 : 8;
      if (buffer_.size() < at + bytes) return;
      length = 0;
      for (std::size_t i = 0; i < bytes; ++i)
        length = (length << 8) | static_cast<unsigned char>(buffer_[at + i]);
      at += bytes;
    }
    // Checked before the sum below, which a length near 2^64 would wrap round.
    if (length > MAX_PAYLOAD) {
      broken_ = true;
      return;
    }
    if (buffer_.size() < at + 4 + length) return;
    const std::string key = buffer_.substr(at, 4);
    at += 4;
    Frame frame{static_cast<unsigned char>(b0 & 0x0f), buffer_.substr(at, length)};
    for (std::size_t i = 0; i < frame.payload.size(); ++i)
      frame.payload[i] = static_cast<char>(frame.payload[i] ^ key[i & 3]);
    buffer_.erase(0, at + length);
    frames_.push_back(std::move(frame));
  }
}

}  // namespace sim
