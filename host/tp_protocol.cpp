#include "host/tp_protocol.hpp"

#include <array>
#include <exception>
#include <utility>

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

// A linear scan over the text, skipping strings, so that a line of a few megabytes of '['
// costs nothing but the scan. Malformed text is left to the parser.
bool nests_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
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
  if (nests_deeper_than(line, kMaxNesting)) {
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
  for (const TPEventInfo& known : kEvents) {
    if (name == known.type) return Event{known.event, std::move(message)};
  }
  return Unhandled{name};
}

}  // namespace host::protocol
