#include "host/tp_protocol.hpp"

#include <array>
#include <exception>
#include <utility>

#include "json_nesting.hpp"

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

struct TypeName {
  std::string_view type;
  TPEvent event;
};

constexpr std::array<TypeName, 6> kEventTypes{{
    {"info", TPEvent::onConnect},
    {"settings", TPEvent::onSettingUpdate},
    {"action", TPEvent::onAction},
    {"down", TPEvent::onHold_down},
    {"up", TPEvent::onHold_up},
    {"closePlugin", TPEvent::onShutdown},
}};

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
  if (json_nesting::deeper_than(line, kMaxNesting)) {
    return Malformed{"nested deeper than " + std::to_string(kMaxNesting) + " levels"};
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
  for (const TypeName& known : kEventTypes) {
    if (name == known.type) return Event{known.event, std::move(message)};
  }
  return Unhandled{name};
}

std::string_view event_name(TPEvent event) {
  switch (event) {
    case TPEvent::onConnect:
      return "onConnect";
    case TPEvent::onSettingUpdate:
      return "onSettingUpdate";
    case TPEvent::onAction:
      return "onAction";
    case TPEvent::onHold_down:
      return "onHold_down";
    case TPEvent::onHold_up:
      return "onHold_up";
    case TPEvent::onShutdown:
      return "onShutdown";
  }
  return "unknown";
}

}  // namespace host::protocol
