// The status mirror: the plugin's copy of QuellBox's six status fields (STATUS_FIELDS), and
// what it publishes of them to Touch Portal.
//
// Threads: the plugin's loop only (Touch Portal's handlers and QuellBox's run there),
// so Touch Portal gets the updates in the order the mirror took them, without a lock.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/fwd.h>

#include "net/quellbox_events.hpp"
#include "plugin/outputs.hpp"
#include "tables/status_fields.hpp"

namespace quellbox {

class StatusMirror {
 public:
  StatusMirror(TouchPortalOut& touch_portal, std::shared_ptr<spdlog::logger> log);

  // All six states in one update, in the order of STATUS_FIELDS.
  void tp_send_states();
  // Every field to its disconnected value, published; then "Connection status" = "Disconnected".
  void tp_update_states_to_disconnected();
  // A toggle's command went out with `desired` ("toggle", "on" or "off"): "on" shows "active",
  // "off" "inactive", and "toggle" turns "active" into "inactive" and anything else into
  // "active".
  void tp_update_state_on_action(std::string_view name, std::string_view desired);
  // QuellBox's status message: all six values, published together.
  void tp_apply_status_update(const net::StatusUpdate& values);
  // QuellBox's custom actions become the choices of the custom action's name field.
  void tp_publish_custom_actions(const std::vector<std::string>& names);
  // One field set and published.
  void tp_set_state(std::string_view name, std::string_view value);

 private:
  // The six values to Touch Portal in one update.
  void publish_all();

  TouchPortalOut& touch_portal_;
  std::shared_ptr<spdlog::logger> log_;
  std::array<std::string, STATUS_FIELDS.size()> values_;  // indexed as STATUS_FIELDS; "" at load
};

}  // namespace quellbox
