// The events a QuellBox client hands the plugin, decoded from QuellBox's frames by this layer
// (quellbox_protocol.hpp), so that no handler reads a frame, and QBHandlers, the plugin's entry
// points. Values: any thread (the client runs the handlers on the plugin's loop).
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tables/status_fields.hpp"

namespace net {

// "update-status": one value per status field, in the order of STATUS_FIELDS, with the
// field's default where the member is missing. A value that is not a string is carried as its
// JSON text; null counts as missing.
struct StatusUpdate {
  std::array<std::string, quellbox::STATUS_FIELDS.size()> values;
  friend bool operator==(const StatusUpdate&, const StatusUpdate&) = default;
};

// "list-custom-actions": the non-empty names of the object elements, in order.
struct CustomActions {
  std::vector<std::string> names;
  friend bool operator==(const CustomActions&, const CustomActions&) = default;
};

// The plugin's entry points, one per event; a missing one leaves its event unhandled. What one
// throws is logged by the link and ends only that handler.
struct QBHandlers {
  // A connection is open, and the plugin has identified itself on it and asked for the list.
  std::function<void()> on_open = {};
  std::function<void(const StatusUpdate&)> on_status_update = {};
  std::function<void(const CustomActions&)> on_custom_actions = {};
  // The open connection has ended (not by qb_close_websocket()); the link tries again.
  std::function<void(int close_status_code, std::string_view close_msg)> on_close = {};
  // An attempt to connect failed; `reason` is the system's, in UTF-8.
  std::function<void(std::string_view reason)> on_attempt_failed = {};
};

}  // namespace net
