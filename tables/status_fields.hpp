// QuellBox's six status fields and how Touch Portal shows them: one row per field. The
// QuellBox protocol reads the names and defaults, the status mirror the state ids and the
// disconnected values, and the entry.tp generator all of it, so a new field is one more row.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace quellbox {

struct StatusField {
  std::string_view name;                // the member of QuellBox's "update-status"
  std::string_view state_id;            // the Touch Portal state that shows it
  std::string_view default_value;       // when a status message leaves the member out
  std::string_view disconnected_value;  // while there is no link to QuellBox
};

// In publication order.
inline constexpr std::array<StatusField, 6> STATUS_FIELDS{{
    {"mute", "quellbox.state.mute", "inactive", "disconnected"},
    {"call", "quellbox.state.call", "inactive", "disconnected"},
    {"video", "quellbox.state.video", "inactive", "disconnected"},
    {"record", "quellbox.state.record", "inactive", "disconnected"},
    {"share", "quellbox.state.share", "inactive", "disconnected"},
    {"control", "quellbox.state.control", "system", "system"},
}};

// The position of `name` in STATUS_FIELDS, or nothing.
constexpr std::optional<std::size_t> status_field_index(std::string_view name) {
  for (std::size_t i = 0; i < STATUS_FIELDS.size(); ++i) {
    if (STATUS_FIELDS[i].name == name) return i;
  }
  return std::nullopt;
}

}  // namespace quellbox
