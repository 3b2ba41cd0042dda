/*
 * Turns untrusted bytes and JSON values into single-line transcript text, and command-line text
 * into words, durations and ports. Output goes through the JSON serializer, which does the
 * escaping and the repair of bad bytes; a UTF-8 check decides when raw text may skip it. The
 * parsers accept their whole input or report failure through an empty optional. No state is kept
 * between calls.
 */
#include "text.hpp"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace sims {

std::string quote(std::string_view text) {
  // The serializer's default handler throws on invalid UTF-8; `replace` keeps output from failing
  // on a peer's bytes.
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

bool clean_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    // Smallest code point that needs this length, to refuse overlong forms: C0 AF decodes to 0x2F,
    // below 0x80.
    unsigned min = 0;
    unsigned code = 0;
    if ((c & 0xe0) == 0xc0) {
      length = 2, min = 0x80, code = c & 0x1fu;
    } else if ((c & 0xf0) == 0xe0) {
      length = 3, min = 0x800, code = c & 0x0fu;
    } else if ((c & 0xf8) == 0xf0) {
      length = 4, min = 0x10000, code = c & 0x07u;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xc0) != 0x80) return false;
      code = (code << 6) | (b & 0x3fu);
    }
    if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    i += length;
  }
  return true;
}

}  // namespace

std::string printable(std::string_view text) {
  return clean_utf8(text) ? std::string(text) : quote(text);
}

std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Keeps members in insertion order, where the plain json overload prints them sorted by key.
std::string compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::vector<std::string>> split_words(std::string_view line, std::string& error) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    if (std::isspace(static_cast<unsigned char>(line[i]))) {
      ++i;
      continue;
    }
    if (line[i] == '#') break;
    std::string word;
    bool in_quotes = false;
    // Quotes may open or close inside a word, so a"b c"d is the one word "ab cd", and "" gives an
    // empty word. A '#' past a word's first character is kept.
    while (i < line.size() && (in_quotes || !std::isspace(static_cast<unsigned char>(line[i])))) {
      const char c = line[i++];
      if (c == '"') {
        in_quotes = !in_quotes;
      } else if (c == '\\' && in_quotes && i < line.size()) {
        const char e = line[i++];
        word.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
      } else {
        word.push_back(c);
      }
    }
    if (in_quotes) {
      error = "unterminated quote";
      return std::nullopt;
    }
    words.push_back(std::move(word));
  }
  return words;
}

std::optional<double> parse_seconds(std::string_view text) {
  // strtod, as floating-point from_chars is missing from Apple's libc++. In the "C" locale,
  // which the simulators never leave, it reads what from_chars reads and more, refused first:
  // leading white space, a '+', hexadecimal.
  if (text.empty() || text.front() == '+' ||
      std::isspace(static_cast<unsigned char>(text.front())) ||
      text.find_first_of("xX") != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string number(text);
  char* end = nullptr;
  // strtod leaves errno alone on success, so an old ERANGE would otherwise reject a good number.
  errno = 0;
  const double value = std::strtod(number.c_str(), &end);
  // The end check refuses trailing text such as "1.5s"; isfinite refuses "inf" and "nan", which
  // strtod accepts.
  if (end != number.c_str() + number.size() || errno == ERANGE || !std::isfinite(value) ||
      value < 0 || value > 86400) {
    return std::nullopt;
  }
  return value;
}

std::optional<unsigned short> parse_port(std::string_view text) {
  unsigned value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // 70000 fits `value` and needs the range check; a sign, a space or empty text already fails in
  // from_chars.
  if (ec != std::errc() || ptr != end || value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

std::string join(const std::vector<std::string>& words, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(words[i]);
  }
  return out;
}

std::string quote_list(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  for (const auto& item : items)
    quoted.push_back(quote(item));
  return "[" + join(quoted, ", ") + "]";
}

// The pointer refers into `object`, so it must not outlive it or a change to that member. On a
// non-object, find() gives end() and the result is null.
const std::string* text_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

}  // namespace sims
