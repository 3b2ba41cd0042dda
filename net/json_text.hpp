// The JSON text QuellBox expects from the plugin: members in a fixed order, ", " between
// members, ": " after a name, the short escapes, lower-case \u escapes for every other
// control character and for everything outside ASCII (surrogate pairs beyond U+FFFF).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace net::json_text {

// `utf8` as a JSON string literal, quotes included. Bytes that are not valid UTF-8 are
// written as U+FFFD.
std::string quote(std::string_view utf8);

// An object of string members, in the order given: {"a": "b", "c": "d"}
std::string object(std::initializer_list<std::pair<std::string_view, std::string_view>> members);

}  // namespace net::json_text
