/*
 * Writes JSON text straight into a std::string, with no document tree in between. Both public
 * functions create the output, reserve room and hand it by reference to the append helpers, which
 * only add at its end. Each name or value passes through one scanning loop that copies plain
 * stretches whole and turns the rest into escapes.
 */
#include "net/json_text.hpp"

#include <cstddef>

#include "text/utf8.hpp"

namespace net::json_text {

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  const char escape[6] = {'\\',
                          'u',
                          HEX_DIGITS[(unit >> 12) & 0xF],
                          HEX_DIGITS[(unit >> 8) & 0xF],
                          HEX_DIGITS[(unit >> 4) & 0xF],
                          HEX_DIGITS[unit & 0xF]};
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

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t run_start = 0;  // plain ASCII is copied in runs, not byte by byte
  std::size_t i = 0;
  const auto flush_run = [&] { out.append(s.data() + run_start, i - run_start); };
  while (i < s.size()) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the range tests below.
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
      const auto decoded = text::utf8::decode(s, i);
      append_code_point(out, decoded.code_point);
      i += decoded.length;
    }
    // Every escape path has moved i past its input, so the next run starts after it.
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
  // Two braces, then per member four quotes, ": " and ", ", which make the 8. Escapes can outgrow
  // this, and the string then reallocates.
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
