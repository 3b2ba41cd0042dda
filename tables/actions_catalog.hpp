// The plain actions: for each Touch Portal action id, the QuellBox command it becomes and the
// path it takes. Plain constant data and one lookup; no state, no dependencies.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace actions_catalog {

// How an entry's command goes out.
enum class Path {
  direct,  // as the command itself
  custom,  // as the name of a "custom-action" command
};

struct DispatchEntry {
  // What goes to QuellBox, read by its path: the command itself (direct), or the name of the
  // custom action that a "custom-action" command carries (custom), never a command then.
  std::string_view ws_action;
  Path path;
};

struct DispatchRow {
  std::string_view action_id;
  DispatchEntry entry;
};

struct Alias {
  std::string_view old_id;
  std::string_view current_id;
};

struct PresetIcon {
  std::string_view preset;
  std::string_view icon;
};

inline constexpr std::array<DispatchRow, 22> DISPATCH{{
    {"quellbox.action.leave_meeting", {"leave_meeting", Path::direct}},
    {"quellbox.action.bring_to_front", {"bring-to-front", Path::direct}},
    {"quellbox.action.teams.react_applause", {"react-applause", Path::direct}},
    {"quellbox.action.teams.react_laugh", {"react-laugh", Path::direct}},
    {"quellbox.action.teams.react_like", {"react-like", Path::direct}},
    {"quellbox.action.teams.react_love", {"react-love", Path::direct}},
    {"quellbox.action.teams.react_wow", {"react-wow", Path::direct}},
    {"quellbox.action.teams.raise_hand", {"raise-hand", Path::custom}},
    {"quellbox.action.teams.toggle_chat", {"toggle-chat", Path::custom}},
    {"quellbox.action.zoom.raise_hand", {"raise-hand", Path::custom}},
    {"quellbox.action.zoom.toggle_chat", {"toggle-chat", Path::custom}},
    {"quellbox.action.zoom.toggle_participants", {"toggle-participants", Path::custom}},
    {"quellbox.action.zoom.react_thumbs_up", {"react-thumbs-up", Path::custom}},
    {"quellbox.action.zoom.react_clap", {"react-clap", Path::custom}},
    {"quellbox.action.zoom.react_heart", {"react-heart", Path::custom}},
    {"quellbox.action.zoom.react_laugh", {"react-laugh", Path::custom}},
    {"quellbox.action.zoom.react_wow", {"react-wow", Path::custom}},
    {"quellbox.action.zoom.react_tada", {"react-tada", Path::custom}},
    {"quellbox.action.meet.raise_hand", {"raise-hand", Path::custom}},
    {"quellbox.action.meet.toggle_chat", {"toggle-chat", Path::custom}},
    {"quellbox.action.meet.toggle_participants", {"toggle-participants", Path::custom}},
    {"quellbox.action.meet.live_caption", {"live-caption", Path::custom}},
}};

// Ids that earlier versions used for the Teams actions; old buttons keep working.
inline constexpr std::array<Alias, 6> LEGACY_ALIASES{{
    {"quellbox.action.raise_hand", "quellbox.action.teams.raise_hand"},
    {"quellbox.action.react_applause", "quellbox.action.teams.react_applause"},
    {"quellbox.action.react_laugh", "quellbox.action.teams.react_laugh"},
    {"quellbox.action.react_like", "quellbox.action.teams.react_like"},
    {"quellbox.action.react_love", "quellbox.action.teams.react_love"},
    {"quellbox.action.react_wow", "quellbox.action.teams.react_wow"},
}};

// Icons of the description file's action entries; never read while the plugin runs.
inline constexpr std::array<PresetIcon, 14> PRESET_ICONS{{
    {"raise-hand", "raise-hand"},
    {"toggle-chat", "toggle-chat"},
    {"toggle-participants", "toggle-participants"},
    {"live-caption", "live-caption"},
    {"react-thumbs-up", "react-thumbs-up"},
    {"react-clap", "react-clap"},
    {"react-heart", "react-heart"},
    {"react-laugh", "react-laugh"},
    {"react-wow", "react-wow"},
    {"react-tada", "react-tada"},
    {"react-applause", "react-clap"},
    {"react-like", "react-thumbs-up"},
    {"react-love", "react-heart"},
    {"background-blur", "background-blur"},
}};

// The entry for `action_id`, after mapping an old id to its current one (once), or nothing.
std::optional<DispatchEntry> resolve(std::string_view action_id);

}  // namespace actions_catalog
