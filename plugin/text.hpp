// Small text helpers shared by the handlers.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

namespace quellbox {

// Lower case of UTF-8 text: ASCII, Latin-1, Latin Extended-A and Additional, Greek, Cyrillic,
// Armenian and full-width Latin letters; everything else is kept as it is, except bytes that
// are not UTF-8, which become U+FFFD each.
std::string to_lower(std::string_view utf8);

// A JSON value as text for the logs and for fields read "as text": a string as itself, null as
// "", anything else as its compact JSON.
std::string value_text(const nlohmann::json& value);

// The whole value as compact JSON (for debug lines); never throws.
std::string dump(const nlohmann::json& value);

// A log argument that is turned into compact JSON only when the record is written, so debug
// lines of every event cost nothing while debug is off.
struct JsonText {
  const nlohmann::json& value;
};

}  // namespace quellbox

template <>
struct fmt::formatter<quellbox::JsonText> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const quellbox::JsonText& text, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(quellbox::dump(text.value), ctx);
  }
};
