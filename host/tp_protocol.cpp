#include "host/tp_protocol.hpp"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <utility>

#include "text/json_nesting.hpp"

namespace host::protocol {

namespace {

using ordered = nlohmann::ordered_json;

std::string dump(const ordered& message) {
  return message.dump(-1, ' ', false, ordered::error_handler_t::replace);
}

ordered typed(std::string_view type) {
  ordered message = ordered::object();
  message["type"] = std::string(type);
  return message;
}

// Touch Portal's settings lists hold one-member objects, and the plugin counts an element by
// its first member. nlohmann::json orders members by name, so an element with more members
// than one (not something Touch Portal sends) is cut down to the member that came first on
// the wire, found by parsing the line again in order. Lists of one-member elements, all that
// Touch Portal sends, cost only the scan for such elements.
void keep_first_wire_members(nlohmann::json& message, std::string_view line,
                             std::string_view list) {
  if (list.empty()) return;
  const auto elements = message.find(list);
  if (elements == message.end() || !elements->is_array()) return;
  const auto several = [](const nlohmann::json& e) { return e.is_object() && e.size() > 1; };
  if (std::none_of(elements->begin(), elements->end(), several)) return;
  const ordered in_wire_order = ordered::parse(line, nullptr, false);
  const auto wire_elements = in_wire_order.find(list);
  // The same text: the same list, element for element.
  if (wire_elements == in_wire_order.end() || !wire_elements->is_array() ||
      wire_elements->size() != elements->size()) {
    return;
  }
  for (std::size_t i = 0; i < elements->size(); ++i) {
    nlohmann::json& element = (*elements)[i];
    const ordered& wire_element = (*wire_elements)[i];
    if (!several(element) || !wire_element.is_object()) continue;
    const auto first = wire_element.begin();
    element = nlohmann::json::object({{first.key(), nlohmann::json(first.value())}});
  }
}

}  // namespace

std::string pair(std::string_view plugin_id) {
  ordered message = typed("pair");
  message["id"] = std::string(plugin_id);
  return dump(message);
}

std::string state_update(std::string_view id, std::string_view value) {
  ordered message = typed("stateUpdate");
  message["id"] = std::string(id);
  message["value"] = std::string(value);
  return dump(message);
}

std::string setting_update(std::string_view name, std::string_view value) {
  ordered message = typed("settingUpdate");
  message["name"] = std::string(name);
  message["value"] = std::string(value);
  return dump(message);
}

std::string choice_update(std::string_view id, const std::vector<std::string>& values) {
  ordered message = typed("choiceUpdate");
  message["id"] = std::string(id);
  message["value"] = values;
  return dump(message);
}

Incoming parse(std::string_view line) {
  // Deeper JSON is refused before parsing: handlers that copy or print event data recurse once
  // per level.
  if (text::json_nesting::deeper_than(line, text::json_nesting::kMaxDepth)) {
    return Malformed{"nested deeper than " + std::to_string(text::json_nesting::kMaxDepth) +
                     " levels"};
  }
  nlohmann::json message;
  try {
    message = nlohmann::json::parse(line);
  } catch (const std::exception& e) {
    return Malformed{std::string("not JSON: ") + e.what()};
  }
  if (!message.is_object()) return Malformed{"not a JSON object"};
  const auto type = message.find("type");
  if (type == message.end()) return Malformed{"no \"type\" member"};
  if (!type->is_string()) return Malformed{"\"type\" is not a string"};
  const auto& name = type->get_ref<const std::string&>();
  for (const TPEventInfo& known : kEvents) {
    if (name != known.type) continue;
    keep_first_wire_members(message, line, known.settings);
    return Event{known.event, std::move(message)};
  }
  return Unhandled{name};
}

}  // namespace host::protocol
