// Lower case of UTF-8 text, the same on every platform and independent of the C library's
// locale.
#pragma once

#include <string>
#include <string_view>

namespace quellbox {

// Lower case of UTF-8 text: ASCII, Latin-1, Latin Extended-A and Additional, Greek, Cyrillic,
// Armenian and full-width Latin letters; everything else is kept as it is, except bytes that
// are not UTF-8, which become U+FFFD each.
std::string to_lower(std::string_view utf8);

}  // namespace quellbox
