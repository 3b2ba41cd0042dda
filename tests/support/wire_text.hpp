// The exact text of what the plugin puts on both wires, and of what the fakes send it, for
// the tests to compare with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// The value goes in unescaped, so it must hold no quote or backslash. An id of "mute" becomes
// "quellbox.state.mute" on the wire.
inline std::string state_line(std::string_view id, std::string_view value) {
  return R"({"type":"stateUpdate","id":"quellbox.state.)" + std::string(id) + R"(","value":")" +
         std::string(value) + R"("})";
}

inline std::string connection_status_line(std::string_view value) {
  return R"({"type":"settingUpdate","name":"Connection status","value":")" + std::string(value) +
         R"("})";
}

// The order counts, since PluginRun::expect_lines() compares received lines one by one. The
// control state falls back to "system", not to "disconnected".
inline std::vector<std::string> disconnected_lines() {
  return {state_line("mute", "disconnected"),    state_line("call", "disconnected"),
          state_line("video", "disconnected"),   state_line("record", "disconnected"),
          state_line("share", "disconnected"),   state_line("control", "system"),
          connection_status_line("Disconnected")};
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

inline std::string hold_line(std::string_view type, std::string_view action_id) {
  return R"({"type":")" + std::string(type) + R"(","pluginId":"QuellBox","actionId":")" +
         std::string(action_id) + R"(","data":[]})";
}

inline constexpr std::string_view PUSH_TO_TALK = "quellbox.action.push_to_talk";
inline constexpr std::string_view CLOSE_PLUGIN = R"({"type":"closePlugin","pluginId":"QuellBox"})";
inline constexpr std::string_view FAST_RECONNECT =
    R"([{"Reconnection interval in seconds":"0.2"}])";

}  // namespace testing_support
