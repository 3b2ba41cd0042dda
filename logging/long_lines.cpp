#include "logging/long_lines.hpp"

#include <fmt/format.h>

namespace logging {

namespace {

bool continues_character(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

}  // namespace

std::string cut_long_message(std::string_view message) {
  if (message.size() <= MAX_MESSAGE_BYTES) return std::string(message);
  std::size_t cut = MAX_MESSAGE_BYTES;
  // A UTF-8 character is at most four bytes: three steps back reach its start, in valid text.
  for (int step = 0; step < 3 && cut > 0 && continues_character(message[cut]); ++step)
    --cut;
  return fmt::format("{}\u2026 ({} bytes)", message.substr(0, cut), message.size());
}

}  // namespace logging
