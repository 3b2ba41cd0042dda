// The exact text of what the plugin puts on both wires, and of what the fakes send it, for
// the tests to compare with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace testing_support {

// The value goes in unescaped, so it must hold no quote or backslash. An id of "mute" becomes
// "quellbox.state.mute" on the wire.
inline std::string state_line(std::string_view id, std::string_view value) {
  return R"({"type":"stateUpdate","id":"quellbox.state.)" + std::string(id) + R"(","value":")" +
         std::string(value) + R"("})";
}

// The value as JSON text: a Windows path's backslashes are escaped, UTF-8 is left as it is.
inline std::string setting_line(std::string_view name, std::string_view value) {
  return R"({"type":"settingUpdate","name":")" + std::string(name) + R"(","value":)" +
         nlohmann::json(value).dump() + "}";
}

inline std::string connection_status_line(std::string_view value) {
  return setting_line("Connection status", value);
}

// The order counts, since PluginRun::expect_lines() compares received lines one by one. The
// control state falls back to "system", not to "disconnected".
inline std::vector<std::string> disconnected_lines() {
  return {state_line("mute", "disconnected"),    state_line("call", "disconnected"),
          state_line("video", "disconnected"),   state_line("record", "disconnected"),
          state_line("share", "disconnected"),   state_line("control", "system"),
          connection_status_line("Disconnected")};
}

inline std::string log_file_line(std::string_view value) {
  return setting_line("Log file", value);
}

// What a run without a log file shows in the setting "Log file".
inline constexpr std::string_view NO_LOG_FILE = "(none: the folder cannot be written)";

// What a first pairing shows: the disconnected states, then where the log file is: its full
// path as the plugin names it, or why it has none.
inline std::vector<std::string> pairing_lines(std::string_view log_file = NO_LOG_FILE) {
  auto lines = disconnected_lines();
  lines.push_back(log_file_line(log_file));
  return lines;
}

// The spaces after colons and commas are part of the compared text. `extra` is raw JSON members
// without a leading comma: `"state": "on"` yields a frame ending in `"TouchPortal", "state":
// "on"}`.
inline std::string frame(std::string_view action, std::string_view extra = {}) {
  std::string text = R"({"source": "plugin", "action": ")" + std::string(action) +
                     R"(", "identifier": "TouchPortal")";
  if (!extra.empty()) text += ", " + std::string(extra);
  return text + "}";
}

// `data` is pasted in as raw JSON, so it must be a complete value, such as the default empty
// array.
inline std::string action_line(std::string_view action_id, std::string_view data = "[]") {
  return R"({"type":"action","pluginId":"QuellBox","actionId":")" + std::string(action_id) +
         R"(","data":)" + std::string(data) + "}";
}

// A toggle's command with the state it asks for: "on", "off" or "toggle".
inline std::string toggle_frame(std::string_view action, std::string_view state) {
  return frame(action, R"("state": ")" + std::string(state) + "\"");
}

// A press of the custom action naming `name`, and the command it becomes.
inline std::string custom_action_line(std::string_view name) {
  return action_line(
      "quellbox.action.custom_action",
      R"([{"id":"quellbox.action.custom_action.name","value":")" + std::string(name) + R"("}])");
}

inline std::string custom_action_frame(std::string_view name) {
  return frame("custom-action", R"("name": ")" + std::string(name) + "\"");
}

inline std::string hold_line(std::string_view type, std::string_view action_id) {
  return R"({"type":")" + std::string(type) + R"(","pluginId":"QuellBox","actionId":")" +
         std::string(action_id) + R"(","data":[]})";
}

inline std::string notification_click_line(std::string_view notification_id,
                                           std::string_view option_id) {
  return R"({"type":"notificationOptionClicked","notificationId":")" +
         std::string(notification_id) + R"(","optionId":")" + std::string(option_id) + R"("})";
}

inline constexpr std::string_view PAIR_REQUEST = R"({"type":"pair","id":"QuellBox"})";
inline constexpr std::string_view PUSH_TO_TALK = "quellbox.action.push_to_talk";
inline constexpr std::string_view CLOSE_PLUGIN = R"({"type":"closePlugin","pluginId":"QuellBox"})";
inline constexpr std::string_view FAST_RECONNECT =
    R"([{"Reconnection interval in seconds":"0.2"}])";

}  // namespace testing_support
