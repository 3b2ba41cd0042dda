/*
 * Translates between the plugin's values and QuellBox's JSON text, keeping nothing between calls.
 * Outgoing commands are put together by json_text::object, which fixes the order of their members.
 * Incoming frames go through parse(), which checks depth, syntax and shape in that order, then
 * lets "action" choose the function that decodes the rest.
 */
#include "net/quellbox_protocol.hpp"

#include <cstddef>
#include <exception>

#include <nlohmann/json.hpp>

#include "net/json_text.hpp"
#include "tables/ids.hpp"
#include "text/json_nesting.hpp"

namespace net::qb_wire {

namespace {

using nlohmann::json;

std::string status_value(const json& message, const quellbox::StatusField& field) {
  const auto it = message.find(field.name);
  if (it == message.end() || it->is_null()) return std::string(field.default_value);
  if (it->is_string()) return it->get<std::string>();
  // For example, the member true is carried as the text true and 3 as 3, while the string "on" has
  // left above without its quotes.
  return it->dump();
}

StatusUpdate status_update(const json& message) {
  StatusUpdate update;
  // The array takes its size from STATUS_FIELDS, so the index is in range for both and ties each
  // value to its field.
  for (std::size_t i = 0; i < update.values.size(); ++i)
    update.values[i] = status_value(message, quellbox::STATUS_FIELDS[i]);
  return update;
}

CustomActions custom_actions(const json& message) {
  CustomActions result;
  const auto list = message.find("custom_actions");
  // A missing or malformed list still yields a CustomActions, with no names, so the handler runs
  // as for an empty list.
  if (list == message.end() || !list->is_array()) return result;
  for (const auto& element : *list) {
    // Unusable elements are skipped one by one: [{"name": "A"}, 5, {"name": ""}, {"name": "A"}]
    // gives A, A, since duplicates are kept.
    if (!element.is_object()) continue;
    const auto name = element.find("name");
    if (name == element.end() || !name->is_string()) continue;
    const auto& text = name->get_ref<const std::string&>();
    if (!text.empty()) result.names.push_back(text);
  }
  return result;
}

}  // namespace

std::string command(std::string_view action, std::string_view state) {
  // An empty state leaves the member out altogether instead of sending "state": "".
  if (state.empty()) {
    return json_text::object(
        {{"source", "plugin"}, {"action", action}, {"identifier", "TouchPortal"}});
  }
  return json_text::object(
      {{"source", "plugin"}, {"action", action}, {"identifier", "TouchPortal"}, {"state", state}});
}

std::string custom_action(std::string_view name) {
  return json_text::object({{"source", "plugin"},
                            {"action", quellbox::CUSTOM_ACTION_COMMAND},
                            {"identifier", "TouchPortal"},
                            {"name", name}});
}

Inbound parse(std::string_view frame) {
  try {
    // A non-string status value is carried as its JSON text, and turning JSON into text
    // recurses once per level of nesting: deeper frames are refused before parsing so that a
    // hostile peer cannot exhaust the stack.
    if (text::json_nesting::deeper_than(frame, text::json_nesting::MAX_DEPTH)) {
      return Ignored{"nested too deeply"};
    }
    json message;
    try {
      message = json::parse(frame.begin(), frame.end());
    } catch (const json::parse_error& e) {
      return Ignored{std::string("not JSON: ") + e.what()};
    }
    if (!message.is_object()) return Ignored{"not a JSON object"};

    const auto action = message.find("action");
    // The type is checked before get_ref below, which throws on a mismatch.
    if (action == message.end() || !action->is_string()) return Ignored{};
    const auto& name = action->get_ref<const std::string&>();
    if (name == quellbox::UPDATE_STATUS) return status_update(message);
    if (name == quellbox::LIST_CUSTOM_ACTIONS) return custom_actions(message);
    return Ignored{};
  } catch (const std::exception& e) {
    // Only memory exhaustion gets here; the frame is dropped like any other bad one.
    return Ignored{std::string("unreadable: ") + e.what()};
  }
}

}  // namespace net::qb_wire
