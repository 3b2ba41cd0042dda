/*
 * Builds the JSON lines the plugin sends and sorts each received line into Decoded, Unhandled or
 * Malformed. Outgoing builders start from typed(), add their members in order and finish in
 * dump(). Incoming text enters at parse(), which checks nesting, syntax and the "type" member,
 * then passes a type found in TP_EVENTS to decode(). That picks the payload for the event and
 * reads it through tolerant helpers, so an absent or oddly typed member does not reject the
 * message. No state is kept between calls.
 */
#include "host/tp_protocol.hpp"

#include <cstddef>
#include <exception>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "text/json_nesting.hpp"

namespace host::protocol {

namespace {

using ordered = nlohmann::ordered_json;

// With the library's default error handler, a string holding invalid UTF-8 would make this throw;
// `replace` keeps the builders from failing on such text.
std::string dump(const ordered& message) {
  return message.dump(-1, ' ', false, ordered::error_handler_t::replace);
}

// ordered_json keeps insertion order, so "type" leads and the rest follow as assigned: pair("x")
// gives {"type":"pair","id":"x"}.
ordered typed(std::string_view type) {
  ordered message = ordered::object();
  message["type"] = std::string(type);
  return message;
}

using json = nlohmann::json;

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A value Touch Portal sends as text, as that text; null as "", anything else as its JSON.
std::string value_text(const json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>();
  if (value.is_null()) return {};
  return dump(value);
}

// A member as text; `missing` when there is no such member.
std::string member_text(const json& message, std::string_view name, std::string missing = {}) {
  const auto it = message.find(name);
  // `missing` covers only an absent member. With "?" as `missing`, a null member still gives "",
  // and the number 7 gives "7".
  return it == message.end() ? missing : value_text(*it);
}

// A member that only means something as text (an id Touch Portal hands back): "" otherwise.
std::string member_string(const json& message, std::string_view name) {
  const auto it = message.find(name);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Touch Portal's settings lists hold one-member objects, each naming a setting. An element with
// more members than one (not something Touch Portal sends) names the member that came first on
// the wire; nlohmann::json orders members by name, so that member is found by parsing the line
// again in order, which only such an element costs.
SettingValues fold_settings(const json& message, std::string_view line, std::string_view member,
                            std::vector<std::string>& passed_over) {
  SettingValues folded;
  const auto list = message.find(member);
  // An absent or null list counts as no settings and is not reported; any other value that is no
  // array is.
  if (list == message.end() || list->is_null()) return folded;
  if (!list->is_array()) {
    passed_over.push_back("settings that are not a list: " + dump(*list));
    return folded;
  }
  std::optional<ordered> in_wire_order;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const json& element = (*list)[i];
    if (!element.is_object() || element.empty()) {
      passed_over.push_back("settings element without a member: " + dump(element));
      continue;
    }
    // First by name, which is already the right member when there is just one. For {"b":1,"a":2}
    // it is "a", and the lookup below moves it to "b".
    auto first = element.begin();
    if (element.size() > 1) {
      // Parsed at most once per call, however many elements need it; with exceptions off, a failed
      // parse gives a discarded value in which find() finds nothing.
      if (!in_wire_order) in_wire_order = ordered::parse(line, nullptr, false);
      // The same text: the same list, element for element.
      const auto wire_list = in_wire_order->find(member);
      // These checks guard the index `i` and the begin() below; if one fails, the member first by
      // name stands.
      if (wire_list != in_wire_order->end() && wire_list->is_array() &&
          wire_list->size() == list->size() && (*wire_list)[i].is_object() &&
          !(*wire_list)[i].empty()) {
        first = element.find((*wire_list)[i].begin().key());
      }
    }
    // A null value sets nothing: an earlier element's value for the same name stays, and nothing
    // is reported.
    if (first.value().is_null()) continue;
    // A name listed twice keeps its last non-null value.
    folded.insert_or_assign(first.key(), value_text(first.value()));
  }
  return folded;
}

std::vector<ActionField> action_data(const json& message) {
  std::vector<ActionField> fields;
  const auto entries = message.find("data");
  if (entries == message.end() || !entries->is_array()) return fields;
  for (const json& entry : *entries) {
    if (!entry.is_object()) continue;
    const auto id = entry.find("id");
    // An entry without a string id is skipped silently, unlike a bad settings element; one without
    // a value is kept with "". Order and repeated ids are preserved.
    if (id == entry.end() || !id->is_string()) continue;
    fields.push_back({id->get<std::string>(), member_text(entry, "value")});
  }
  return fields;
}

Decoded decode(TPEvent event, const json& message, std::string_view line) {
  // Starts out as Close, which onShutdown leaves in place; the other cases overwrite it.
  Decoded decoded{{event, Close{}}, {}};
  const std::string_view settings = event_info(event).settings;
  switch (event) {
    case TPEvent::onConnect:
      decoded.event.data = Info{member_text(message, "tpVersionString", "?"),
                                member_text(message, "pluginVersion", "?"),
                                fold_settings(message, line, settings, decoded.passed_over)};
      break;
    case TPEvent::onSettingUpdate:
      decoded.event.data =
          SettingsChange{fold_settings(message, line, settings, decoded.passed_over)};
      break;
    case TPEvent::onAction:
      decoded.event.data = Action{member_text(message, "actionId"), action_data(message)};
      break;
    case TPEvent::onHold_down:
    case TPEvent::onHold_up:
      // Press and release share one payload type; the flag is true for onHold_down and false for
      // onHold_up.
      decoded.event.data = Hold{member_text(message, "actionId"), event == TPEvent::onHold_down};
      break;
    case TPEvent::onShutdown:
      break;
    case TPEvent::onNotificationOptionClicked:
      decoded.event.data = NotificationClick{member_string(message, "notificationId"),
                                             member_string(message, "optionId")};
      break;
  }
  return decoded;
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

std::string show_notification(std::string_view id, std::string_view title, std::string_view message,
                              const std::vector<NotificationOption>& options) {
  ordered notification = typed("showNotification");
  notification["notificationId"] = std::string(id);
  notification["title"] = std::string(title);
  notification["msg"] = std::string(message);
  // Made an array up front, so that an empty `options` is sent as [] and not as null.
  ordered listed = ordered::array();
  for (const auto& option : options)
    listed.push_back({{"id", option.id}, {"title", option.title}});
  notification["options"] = std::move(listed);
  return dump(notification);
}

Incoming parse(std::string_view line) {
  // Deeper JSON is refused before parsing: code that copies or prints a parsed value recurses
  // once per level.
  if (text::json_nesting::deeper_than(line, text::json_nesting::MAX_DEPTH)) {
    return Malformed{"nested deeper than " + std::to_string(text::json_nesting::MAX_DEPTH) +
                     " levels"};
  }
  json message;
  try {
    // Throws on an empty line or invalid UTF-8 as well as on bad syntax; the catch turns that into
    // a Malformed carrying the parser's message.
    message = json::parse(line);
  } catch (const std::exception& e) {
    return Malformed{std::string("not JSON: ") + e.what()};
  }
  if (!message.is_object()) return Malformed{"not a JSON object"};
  const auto type = message.find("type");
  if (type == message.end()) return Malformed{"no \"type\" member"};
  if (!type->is_string()) return Malformed{"\"type\" is not a string"};
  // Refers into `message`, so it is valid only while `message` lives and is unchanged; Unhandled
  // takes its own copy.
  const auto& name = type->get_ref<const std::string&>();
  for (const TPEventInfo& known : TP_EVENTS) {
    if (name != known.type) continue;
    // `line` goes along with the parsed message because fold_settings() may need the member order
    // that `message` has lost.
    return decode(known.event, message, line);
  }
  return Unhandled{name};
}

}  // namespace host::protocol
