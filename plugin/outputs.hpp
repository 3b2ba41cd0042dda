// The plugin's two ways out: what Touch Portal is told and what QuellBox is sent. The plugin's
// parts reach the outside only through these; QuellBoxPlugin wires them to the Touch Portal
// client and the QuellBox client, tests to recorders.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/tp_events.hpp"

namespace quellbox {

// What Touch Portal shows: states, settings, choice lists and notifications. Each call throws when
// it can't be sent (no connection to Touch Portal). Safe from any thread; each call's messages
// reach Touch Portal whole and in call order.
class TouchPortalOut {
 public:
  virtual ~TouchPortalOut() = default;
  virtual void state_update(std::string_view id, std::string_view value) = 0;
  // Several states in one write.
  virtual void state_update_many(
      const std::vector<std::pair<std::string, std::string>>& states) = 0;
  virtual void setting_update(std::string_view name, std::string_view value) = 0;
  virtual void choice_update(std::string_view id, const std::vector<std::string>& values) = 0;
  // An entry in Touch Portal's notification centre, one per `id`.
  virtual void show_notification(std::string_view id, std::string_view title,
                                 std::string_view message,
                                 const std::vector<host::NotificationOption>& options) = 0;
};

// What QuellBox is sent: one command per call, the QuellBox client's typed sends. Each call
// throws peer::NotConnected while there is no connection to QuellBox. On the plugin's loop.
class QuellBoxOut {
 public:
  virtual ~QuellBoxOut() = default;
  // A toggle's command with its state: "toggle", "on" or "off". Returns the frame's ticket:
  // the link numbers the frames it takes, 1, 2, ..., across its connections.
  virtual std::uint64_t send_toggle(std::string_view command, std::string_view state) = 0;
  // A custom action by its name.
  virtual void send_custom_action(std::string_view name) = 0;
  // A command that carries nothing more (leave the meeting, bring to front, a reaction).
  virtual void send_command(std::string_view command) = 0;
};

}  // namespace quellbox
