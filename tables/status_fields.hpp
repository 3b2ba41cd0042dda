// QuellBox's six status fields and how Touch Portal shows them: one row per field. The
// QuellBox protocol reads the names and defaults, the status mirror the state ids and the
// disconnected values, and the entry.tp generator all of it, so a new field is one more row.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace quellbox {

// The two values of an on/off status as QuellBox reports them.
inline constexpr std::string_view STATUS_ACTIVE = "active";
inline constexpr std::string_view STATUS_INACTIVE = "inactive";
inline constexpr std::string_view STATUS_DISCONNECTED = "disconnected";

struct StatusField {
  std::string_view name;                // the member of QuellBox's "update-status"
  std::string_view state_id;            // the Touch Portal state that shows it
  std::string_view default_value;       // when a status message leaves the member out
  std::string_view disconnected_value;  // while there is no link to QuellBox
};

// In publication order.
inline constexpr std::array<StatusField, 6> STATUS_FIELDS{{
    {"mute", "quellbox.state.mute", STATUS_INACTIVE, STATUS_DISCONNECTED},
    {"call", "quellbox.state.call", STATUS_INACTIVE, STATUS_DISCONNECTED},
    {"video", "quellbox.state.video", STATUS_INACTIVE, STATUS_DISCONNECTED},
    {"record", "quellbox.state.record", STATUS_INACTIVE, STATUS_DISCONNECTED},
    {"share", "quellbox.state.share", STATUS_INACTIVE, STATUS_DISCONNECTED},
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
