// entry.tp, Touch Portal's description of the plugin, built from the tables the plugin runs on
// (plugin/ids.hpp, actions_catalog.hpp) so that what Touch Portal offers and what the plugin
// handles cannot drift apart.
#pragma once

#include <string>
#include <string_view>

namespace entry_tp {

// The plugin's folder inside Touch Portal's plugins folder, the .tpp's single root folder.
inline constexpr std::string_view FOLDER = "QuellBox";
inline constexpr std::string_view BINARY = "quellbox-plugin";
// The level whose features entry.tp uses: sub-categories, the `api` key and a text event (the
// one on the meeting app in control) need 7 (Touch Portal 4.0); nothing here needs more.
inline constexpr int API_LEVEL = 7;

// "1.2.3" as entry.tp's whole-number version: MAJOR * 10000 + MINOR * 100 + PATCH, so 10203.
// Throws std::invalid_argument unless the text is three numbers with minor and patch below 100.
int version_number(std::string_view dotted);

// The whole file's text, pretty-printed, ending in a newline. Throws std::runtime_error when a
// table entry has no readable text here, so a new catalog row cannot ship without a name.
std::string render();

}  // namespace entry_tp
