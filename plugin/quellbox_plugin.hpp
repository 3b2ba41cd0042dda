// The plugin: one object that holds everything a run needs (the Touch Portal client, the
// QuellBox link, the status mirror, push-to-talk), created by main() with the real endpoints
// and by tests with their own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/fwd.h>
#include <nlohmann/json_fwd.hpp>

#include "host/tp_client.hpp"
#include "net/quellbox_protocol.hpp"
#include "net/ws_link.hpp"
#include "plugin/ids.hpp"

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
  void dispatch_catalog_action(std::string_view action_id);

  // The QuellBox link.
  void qb_websocket_identify();
  void qb_websocket_send_action(std::string_view action, std::string_view state = {});
  void qb_websocket_request_custom_actions();
  void qb_open_websocket();
  bool qb_websocket_is_open() const;
  void qb_close_websocket() noexcept;

  void ws_on_open(net::WebSocketLink& ws);
  void ws_on_message(net::WebSocketLink& ws, std::string_view message);
  void ws_on_close(net::WebSocketLink& ws, int close_status_code, std::string_view close_msg);

  // The status mirror and what is published to Touch Portal.
  void tp_send_states();
  void tp_update_states_to_disconnected();
  void tp_update_state_on_action(std::string_view name);
  void tp_apply_status_update(const net::quellbox::StatusUpdate& values);
  void tp_publish_custom_actions(const std::vector<std::string>& names);
  void tp_set_state(std::string_view name, std::string_view value);

  std::chrono::duration<double> reconnection_interval() const;

 private:
  void register_handlers();
  // A run of qb_open_websocket is in progress (connected, connecting or waiting).
  bool qb_link_active() const;
  void qb_send(const std::string& message);
  // Sleeps up to `duration`; returns early once the plugin stops.
  void pacing_sleep(std::chrono::duration<double> duration);
  void end_pacing_sleeps();
  // The six (state id, value) pairs in publication order; qb_status_lock held.
  std::vector<std::pair<std::string, std::string>> states_snapshot_locked() const;

  Options options_;
  std::shared_ptr<spdlog::logger> TPLogger;
  std::unique_ptr<host::TPClient> TPClient;

  // PLUGIN_WEBSOCKET_RECONNECTION as the settings left it; read when the link opens.
  std::atomic<double> reconnection_seconds_{PLUGIN_WEBSOCKET_RECONNECTION};

  // The link: replaced by each open; read by sends, the is-open check and the close.
  mutable std::mutex qb_websocket_lock;
  std::shared_ptr<net::WebSocketLink> qb_websocket;
  bool qb_link_running = false;          // a run of qb_open_websocket is in progress
  bool qb_link_closed = false;           // the plugin has closed the link for good
  bool qb_websocket_identified = false;  // link thread only

  mutable std::mutex qb_status_lock;
  std::map<std::string, std::string, std::less<>> qb_status;

  std::mutex qb_ptt_lock;
  double qb_ptt_last_press = 0.0;  // seconds on the monotonic clock

  std::mutex stop_lock;
  std::condition_variable stop_signal;
  bool stopping = false;
};

}  // namespace quellbox
