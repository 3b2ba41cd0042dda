// The plugin: the Touch Portal client and the handlers of its events, wired to the QuellBox
// link, the status mirror, push-to-talk and the settings. Created by main() with the real
// endpoints and by tests with their own.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/fwd.h>
#include <nlohmann/json_fwd.hpp>

#include "host/tp_client.hpp"
#include "net/ws_link.hpp"
#include "plugin/push_to_talk.hpp"
#include "plugin/quellbox_link.hpp"
#include "plugin/settings.hpp"
#include "plugin/status_mirror.hpp"
#include "tables/ids.hpp"

namespace quellbox {

struct Options {
  host::Endpoint touch_portal;              // 127.0.0.1:12136
  net::Endpoint quellbox;                   // ws://localhost:3492/
  std::vector<spdlog::sink_ptr> log_sinks;  // empty: standard output
  spdlog::level::level_enum plugin_log_level = spdlog::level::info;
};

// The choice a toggle's event carries: "toggle", "on" or "off".
std::string figure_out_desired_state(const nlohmann::json& data, std::string_view key);
// The custom action's name from its event, lower-cased; "" when there is none.
std::string figure_out_custom_action_name(const nlohmann::json& data);

class QuellBoxPlugin {
 public:
  explicit QuellBoxPlugin(Options options = {});
  ~QuellBoxPlugin();
  QuellBoxPlugin(const QuellBoxPlugin&) = delete;
  QuellBoxPlugin& operator=(const QuellBoxPlugin&) = delete;

  // Pairs with Touch Portal and runs until the connection ends; 0, or -1 after a failure.
  int main();

  // Touch Portal event handlers.
  void onStart(const nlohmann::json& data);
  void onSettingUpdate(const nlohmann::json& data);
  void onShutdown(const nlohmann::json& data);
  void onAction(const nlohmann::json& data);
  void onHoldDown(const nlohmann::json& data);
  void onHoldUp(const nlohmann::json& data);

  void handleSettings(const nlohmann::json& settings);
  std::chrono::duration<double> reconnection_interval() const;
  // Sends the catalog's command for `action_id`, if it has one.
  void dispatch_catalog_action(std::string_view action_id);

  // The QuellBox link's callbacks; they run on the link's thread.
  void ws_on_open();
  void ws_on_message(std::string_view message);
  void ws_on_close(int close_status_code, std::string_view close_msg);

  // Publishes the whole status mirror again.
  void tp_send_states();

 private:
  void register_handlers();
  // What the plugin still shows Touch Portal as it stops.
  enum class Farewell { none, show_disconnected };
  // What every ending of the run does: push-to-talk's due mute, the link's close, then the
  // Touch Portal connection's.
  void stop(Farewell farewell);

  std::shared_ptr<spdlog::logger> tp_logger_;
  std::unique_ptr<host::TPClient> tp_client_;
  Settings settings_;
  StatusMirror mirror_;
  QuellBoxLink link_;
  PushToTalk push_to_talk_;
  std::atomic<bool> paired_{false};  // onStart has run: Touch Portal has been shown the states
};

}  // namespace quellbox
