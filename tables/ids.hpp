// The names the plugin shares with Touch Portal and QuellBox. The description file entry.tp is
// generated from these tables, so what Touch Portal is told and what the plugin handles agree.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string_view>

#include "tables/limits.hpp"
#include "tables/status_fields.hpp"

namespace quellbox {

#ifndef QB_PLUGIN_VERSION
#error QB_PLUGIN_VERSION comes from the build (tables/CMakeLists.txt): link qb_tables
#endif
inline constexpr std::string_view PLUGIN_VERSION = QB_PLUGIN_VERSION;
inline constexpr std::string_view PLUGIN_ID = "tp.plugin.quellbox.touchportal";  // logger name
inline constexpr std::string_view PLUGIN_NAME = "QuellBox";  // the plugin's id towards Touch Portal
inline constexpr double PLUGIN_WEBSOCKET_RECONNECTION =
    30;  // seconds, until a setting says otherwise
// The two as seconds, for the texts that say them (tables/limits.hpp holds them).
inline constexpr double PTT_PACING_SECONDS =
    std::chrono::duration<double>(limits::PTT_PACING).count();
inline constexpr int UNREACHABLE_NOTICE_SECONDS =
    static_cast<int>(std::chrono::seconds(limits::UNREACHABLE_NOTICE_AFTER).count());

inline constexpr std::string_view SETTING_RECONNECTION_INTERVAL =
    "Reconnection interval in seconds";
inline constexpr std::string_view SETTING_CONNECTION_STATUS = "Connection status";
// Diagnostics: the level of every log line, console and file ("error", "warning" or "warn",
// "info", "debug", in any case); the log file's full path, filled in by the plugin; and
// whether the plugin shows a notification when QuellBox stays out of reach ("Yes" or "No").
inline constexpr std::string_view SETTING_LOG_LEVEL = "Log level";
inline constexpr std::string_view DEFAULT_LOG_LEVEL = "info";
inline constexpr std::string_view SETTING_LOG_FILE = "Log file";
inline constexpr std::string_view LOG_FILE_NONE = "(none: the folder cannot be written)";
inline constexpr std::string_view SETTING_NOTIFY_UNREACHABLE =
    "Notify when QuellBox is unreachable";
inline constexpr std::string_view NOTIFY_YES = "Yes";
inline constexpr std::string_view NOTIFY_NO = "No";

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
// A toggle's choices as the button offers them; its command's state is the choice in lower case.
inline constexpr std::array<std::string_view, 3> TOGGLE_CHOICES{"Toggle", "On", "Off"};
inline constexpr std::string_view TOGGLE_STATE_TOGGLE = "toggle";  // the default
inline constexpr std::string_view TOGGLE_STATE_ON = "on";
inline constexpr std::string_view TOGGLE_STATE_OFF = "off";
static_assert([] {
  const std::array<std::string_view, 3> states{TOGGLE_STATE_TOGGLE, TOGGLE_STATE_ON,
                                               TOGGLE_STATE_OFF};
  for (std::size_t i = 0; i < states.size(); ++i) {
    const auto choice = TOGGLE_CHOICES[i];
    if (choice.size() != states[i].size()) return false;
    for (std::size_t c = 0; c < choice.size(); ++c)
      if ((choice[c] | 0x20) != states[i][c]) return false;
  }
  return true;
}());

// The toggle whose status push-to-talk drives: "on" mutes, "off" unmutes.
inline constexpr const Toggle& MUTE_TOGGLE = TOGGLES[0];
static_assert(MUTE_TOGGLE.status_name == "mute");

inline constexpr std::string_view CUSTOM_ACTION_ID = "quellbox.action.custom_action";
inline constexpr std::string_view CUSTOM_ACTION_NAME_FIELD = "quellbox.action.custom_action.name";

inline constexpr std::string_view PUSH_TO_TALK_ID = "quellbox.action.push_to_talk";

// The plugin's own action, not a QuellBox command: while the plugin waits to try QuellBox
// again, it tries at once.
inline constexpr std::string_view RECONNECT_ACTION_ID = "quellbox.action.reconnect";

// The notification shown when QuellBox stays out of reach, and its one option.
inline constexpr std::string_view UNREACHABLE_NOTIFICATION_ID = "quellbox.notification.unreachable";
inline constexpr std::string_view UNREACHABLE_NOTIFICATION_TITLE = "QuellBox is not reachable";
inline constexpr std::string_view RETRY_OPTION_ID = "retry";
inline constexpr std::string_view RETRY_OPTION_TITLE = "Try again now";

// QuellBox's commands besides the toggles' and the catalog's, and the actions of its messages.
inline constexpr std::string_view CUSTOM_ACTION_COMMAND = "custom-action";  // its name in "name"
inline constexpr std::string_view IDENTIFY_COMMAND = "identify";
// The request for the custom actions, and QuellBox's answer.
inline constexpr std::string_view LIST_CUSTOM_ACTIONS = "list-custom-actions";
inline constexpr std::string_view UPDATE_STATUS = "update-status";

}  // namespace quellbox
