// The exact text of what the plugin puts on both wires, and of what the fakes send it, for
// the tests to compare with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

inline std::string state_line(std::string_view id, std::string_view value) {
  return R"({"type":"stateUpdate","id":"quellbox.state.)" + std::string(id) + R"(","value":")" +
         std::string(value) + R"("})";
}

inline std::string connection_status_line(std::string_view value) {
  return R"({"type":"settingUpdate","name":"Connection status","value":")" + std::string(value) +
         R"("})";
}

inline std::vector<std::string> disconnected_lines() {
  return {state_line("mute", "disconnected"),    state_line("call", "disconnected"),
          state_line("video", "disconnected"),   state_line("record", "disconnected"),
          state_line("share", "disconnected"),   state_line("control", "system"),
          connection_status_line("Disconnected")};
}

inline std::string log_file_line(std::string_view value) {
  return R"({"type":"settingUpdate","name":"Log file","value":")" + std::string(value) + R"("})";
}

// What a run without a log file shows in the setting "Log file".
inline constexpr std::string_view NO_LOG_FILE = "(none: the folder cannot be written)";

// What a first pairing shows: the disconnected states, then where the log file is.
inline std::vector<std::string> pairing_lines(std::string_view log_file = NO_LOG_FILE) {
  auto lines = disconnected_lines();
  lines.push_back(log_file_line(log_file));
  return lines;
}

inline std::string frame(std::string_view action, std::string_view extra = {}) {
  std::string text = R"({"source": "plugin", "action": ")" + std::string(action) +
                     R"(", "identifier": "TouchPortal")";
  if (!extra.empty()) text += ", " + std::string(extra);
  return text + "}";
}

inline std::string action_line(std::string_view action_id, std::string_view data = "[]") {
  return R"({"type":"action","pluginId":"QuellBox","actionId":")" + std::string(action_id) +
         R"(","data":)" + std::string(data) + "}";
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

inline constexpr std::string_view PUSH_TO_TALK = "quellbox.action.push_to_talk";
inline constexpr std::string_view CLOSE_PLUGIN = R"({"type":"closePlugin","pluginId":"QuellBox"})";
inline constexpr std::string_view FAST_RECONNECT =
    R"([{"Reconnection interval in seconds":"0.2"}])";

}  // namespace testing_support
