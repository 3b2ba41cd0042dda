#include "net/json_text.hpp"

#include <cstddef>
#include <cstdint>

namespace net::json_text {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char32_t kReplacement = 0xFFFD;

void append_u_escape(std::string& out, unsigned unit) {
  const char escape[6] = {'\\',
                          'u',
                          kHex[(unit >> 12) & 0xF],
                          kHex[(unit >> 8) & 0xF],
                          kHex[(unit >> 4) & 0xF],
                          kHex[unit & 0xF]};
  out.append(escape, sizeof escape);
}

void append_code_point(std::string& out, char32_t cp) {
  if (cp > 0xFFFF) {
    cp -= 0x10000;
    append_u_escape(out, 0xD800 + static_cast<unsigned>(cp >> 10));
    append_u_escape(out, 0xDC00 + static_cast<unsigned>(cp & 0x3FF));
  } else {
    append_u_escape(out, static_cast<unsigned>(cp));
  }
}

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// Decodes the multi-byte sequence that starts at s[i] (a byte >= 0x80). Returns the number of
// bytes it spans, or 0 when the bytes there are not well-formed UTF-8; the bounds on the second
// byte rule out overlong forms, UTF-16 surrogates and code points above U+10FFFF.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() - i < length) return 0;
  const auto second = static_cast<unsigned char>(s[i + 1]);
  if (second < low || second > high) return 0;
  cp = (cp << 6) | (second & 0x3F);
  for (std::size_t k = 2; k < length; ++k) {
    const auto next = static_cast<unsigned char>(s[i + k]);
    if (!is_continuation(next)) return 0;
    cp = (cp << 6) | (next & 0x3F);
  }
  return length;
}

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t run_start = 0;  // plain ASCII is copied in runs, not byte by byte
  std::size_t i = 0;
  const auto flush_run = [&] { out.append(s.data() + run_start, i - run_start); };
  while (i < s.size()) {
    const auto byte = static_cast<unsigned char>(s[i]);
    if (byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\') {
      ++i;
      continue;
    }
    flush_run();
    if (byte < 0x80) {
      switch (byte) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        default:
          append_u_escape(out, byte);
          break;
      }
      ++i;
    } else {
      char32_t cp = 0;
      const std::size_t length = decode(s, i, cp);
      if (length == 0) {
        // Each byte that cannot start or continue a sequence stands for one U+FFFD.
        append_code_point(out, kReplacement);
        ++i;
      } else {
        append_code_point(out, cp);
        i += length;
      }
    }
    run_start = i;
  }
  flush_run();
  out += '"';
}

}  // namespace

std::string quote(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  append_quoted(out, utf8);
  return out;
}

std::string object(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  std::size_t estimate = 2;
  for (const auto& [name, value] : members)
    estimate += name.size() + value.size() + 8;
  std::string out;
  out.reserve(estimate);
  out += '{';
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!first) out.append(", ");
    first = false;
    append_quoted(out, name);
    out.append(": ");
    append_quoted(out, value);
  }
  out += '}';
  return out;
}

}  // namespace net::json_text
