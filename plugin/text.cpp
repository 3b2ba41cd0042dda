/*
 * Lower-cases UTF-8 text one code point at a time, using fixed ranges and offsets instead of the
 * locale. Each character maps to exactly one other, and those outside the listed ranges pass
 * through unchanged.
 */
#include "plugin/text.hpp"

#include "text/utf8.hpp"

namespace quellbox {
namespace {

// Blocks where upper and lower case alternate, upper case on the even code point...
constexpr bool even_upper(char32_t c) {
  return (c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177) ||
         (c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F) ||
         (c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EFF);
}
// ...and on the odd one.
constexpr bool odd_upper(char32_t c) {
  return (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E) || (c >= 0x4C1 && c <= 0x4CE);
}

constexpr char32_t lower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  // Must come before the next test, which has no lower bound of its own: without it "0" (0x30)
  // would become "P" (0x50).
  if (c < 0xC0) return c;
  if ((c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
      (c >= 0x410 && c <= 0x42F) || (c >= 0xFF21 && c <= 0xFF3A))
    return c + 32;
  // U+0100 is even and becomes U+0101; U+0101 is odd, already lower case, and stays.
  if (even_upper(c)) return c % 2 == 0 ? c + 1 : c;
  if (odd_upper(c)) return c % 2 == 1 ? c + 1 : c;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x531 && c <= 0x556) return c + 48;
  if (c == 0x130) return 'i';
  if (c == 0x178) return 0xFF;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if (c == 0x1E9E) return 0xDF;
  return c;
}

}  // namespace

std::string to_lower(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const auto decoded = text::utf8::decode(utf8, i);
    text::utf8::append(out, lower(decoded.code_point));
    // Advances by the bytes read, not written: U+0130 takes two bytes but becomes the one-byte
    // "i".
    i += decoded.length;
  }
  return out;
}

}  // namespace quellbox
