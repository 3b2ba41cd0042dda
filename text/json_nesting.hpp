// The nesting guard of both JSON readers, Touch Portal's lines and QuellBox's frames: text that
// nests deeper than its reader allows is refused before anything parses it, since code that
// copies or prints a parsed value recurses once per level. It is a linear scan over the text,
// skipping strings, so that a line of a few megabytes of '[' costs nothing but the scan.
// Malformed text is left to the parser.
#pragma once

#include <cstddef>
#include <string_view>

#include "tables/limits.hpp"

namespace text::json_nesting {

// How deep both readers let JSON nest.
inline constexpr std::size_t MAX_DEPTH = limits::JSON_MAX_DEPTH;

// True when more than `limit` arrays and objects are open at some point of `text`.
inline bool deeper_than(std::string_view text, std::size_t limit) noexcept {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace text::json_nesting
