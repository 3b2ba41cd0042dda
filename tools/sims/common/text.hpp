// Small text helpers shared by the simulators' command lines and transcripts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace sims {

// `text` as it is when it is valid UTF-8 without control characters, else quote(text): raw
// traffic printed into the transcript can neither break lines nor upset the terminal.
std::string printable(std::string_view text);

// A value as a JSON string: quotes, escapes, and U+FFFD for bytes that are not UTF-8, so that
// anything a peer or the user sends prints on one readable line.
std::string quote(std::string_view text);

// A JSON value on one line; invalid UTF-8 inside strings becomes U+FFFD.
std::string compact(const nlohmann::json& value);
std::string compact(const nlohmann::ordered_json& value);

// Splits a command line into words. Double quotes group words and take the escapes \" \\ \n
// \t; a '#' that starts a word outside quotes ends the line. Nothing on an unterminated quote.
std::optional<std::vector<std::string>> split_words(std::string_view line, std::string& error);

// A duration in seconds: a non-negative decimal number no larger than a day.
std::optional<double> parse_seconds(std::string_view text);

// A TCP port number, 0 included.
std::optional<unsigned short> parse_port(std::string_view text);

std::string join(const std::vector<std::string>& words, std::string_view separator);

// Each item quote()d, in brackets and apart by ", ": ["a", "b"].
std::string quote_list(const std::vector<std::string>& items);

// The member `key` of a JSON object when it is a string; nothing when it is missing or is
// something else.
const std::string* text_member(const nlohmann::json& object, const char* key);

bool iequals(std::string_view a, std::string_view b);
bool istarts_with(std::string_view text, std::string_view prefix);

}  // namespace sims
