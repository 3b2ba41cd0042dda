// The names the plugin shares with Touch Portal and QuellBox. The description file entry.tp is
// generated from these tables, so what Touch Portal is told and what the plugin handles agree.
#pragma once

#include <array>
#include <string_view>

#include "tables/status_fields.hpp"

namespace quellbox {

inline constexpr std::string_view PLUGIN_VERSION = "3.0.0";
inline constexpr std::string_view PLUGIN_ID = "tp.plugin.quellbox.touchportal";  // logger name
inline constexpr std::string_view PLUGIN_NAME = "QuellBox";  // the plugin's id towards Touch Portal
inline constexpr double PLUGIN_WEBSOCKET_RECONNECTION =
    30;  // seconds, until a setting says otherwise
inline constexpr double PTT_PACING_SECONDS = 1.0;

inline constexpr std::string_view SETTING_RECONNECTION_INTERVAL =
    "Reconnection interval in seconds";
inline constexpr std::string_view SETTING_CONNECTION_STATUS = "Connection status";

// The four toggles, tested in this order before the catalog.
struct Toggle {
  std::string_view action_id;
  std::string_view command;
  std::string_view choice_field_id;
  std::string_view status_name;
};
inline constexpr std::array<Toggle, 4> TOGGLES{{
    {"quellbox.action.toggle_mute", "toggle_mute", "quellbox.action.toggle_mute.choices", "mute"},
    {"quellbox.action.toggle_video", "toggle_video", "quellbox.action.toggle_video.choices",
     "video"},
    {"quellbox.action.toggle_share", "toggle_share", "quellbox.action.toggle_share.choices",
     "share"},
    {"quellbox.action.toggle_record", "toggle_record", "quellbox.action.toggle_record.choices",
     "record"},
}};
inline constexpr std::array<std::string_view, 3> TOGGLE_CHOICES{"Toggle", "On", "Off"};

inline constexpr std::string_view CUSTOM_ACTION_ID = "quellbox.action.custom_action";
inline constexpr std::string_view CUSTOM_ACTION_COMMAND = "custom-action";
inline constexpr std::string_view CUSTOM_ACTION_NAME_FIELD = "quellbox.action.custom_action.name";

inline constexpr std::string_view PUSH_TO_TALK_ID = "quellbox.action.push_to_talk";

}  // namespace quellbox
