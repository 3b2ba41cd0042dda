// UTF-8 read strictly, as the wire text and the plugin's text helpers both need it: overlong
// forms, UTF-16 surrogates, code points above U+10FFFF and truncated sequences are not UTF-8.
// Each byte that does not start a well-formed sequence reads as one U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text::utf8 {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

struct Decoded {
  char32_t code_point = REPLACEMENT_CHARACTER;
  std::size_t length = 1;  // bytes read
};

// The code point whose encoding starts at s[i] (i < s.size()), or U+FFFD for that one byte.
Decoded decode(std::string_view s, std::size_t i);

// Appends the encoding of `code_point` (at most U+10FFFF, no surrogate).
void append(std::string& out, char32_t code_point);

}  // namespace text::utf8
