// Touch Portal's lines, written out as it sends them, with what each one means to the plugin:
// the event it decodes to and what decoding passed over, a type the plugin does not handle, or
// why it is no message at all. The decoding alone (tests/host/tp_protocol_test.cpp) and the
// client on loopback, which hands the same events to the handlers and logs the rest
// (tests/host_loopback/tp_client_events_test.cpp), both go by these rows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "host/tp_events.hpp"
#include "wire_text.hpp"

namespace testing_support {

using EventData = decltype(host::Event::data);

// A line that decodes to an event: the handler that event runs, its data, and what decoding
// passed over of the line (each logged as a warning "Ignoring ...").
struct EventRow {
  std::string name;
  std::string line;
  std::string_view handler;
  EventData data;
  std::vector<std::string> passed_over = {};
};

// One line of each of the seven types, every line with the same members.
inline const std::vector<EventRow>& event_type_rows() {
  static const std::vector<EventRow> rows = [] {
    const auto line = [](std::string_view type) {
      return nlohmann::json::parse(R"({"type":")" + std::string(type) +
                                   R"(","pluginId":"QuellBox","actionId":"a",)"
                                   R"("data":[{"id":"x","value":"é"}]})")
          .dump();
    };
    const host::Action action{"a", {{"x", "é"}}};
    return std::vector<EventRow>{
        {"info", line("info"), "onConnect", host::Info{}},
        {"settings", line("settings"), "onSettingUpdate", host::SettingsChange{}},
        {"action", line("action"), "onAction", action},
        {"down", line("down"), "onHold_down", host::Hold{"a", true}},
        {"up", line("up"), "onHold_up", host::Hold{"a", false}},
        {"closePlugin", line("closePlugin"), "onShutdown", host::Close{}},
        {"notificationOptionClicked", line("notificationOptionClicked"),
         "onNotificationOptionClicked", host::NotificationClick{}},
    };
  }();
  return rows;
}

// Members read as text, and an action's entries that are no field passed over without a word.
inline const std::vector<EventRow>& member_rows() {
  static const std::vector<EventRow> rows{
      {"info's versions", R"({"type":"info","tpVersionString":"4.3","pluginVersion":3000})",
       "onConnect", host::Info{"4.3", "3000", {}}},
      {"info without versions", R"({"type":"info"})", "onConnect", host::Info{"?", "?", {}}},
      {"an action's id and fields in order, values as text",
       R"({"type":"action","actionId":"a","data":[{"id":"x","value":"1"},{"id":"n","value":5},)"
       R"({"id":"z"},{"id":"x","value":null},{"value":"no id"},{"id":7,"value":"7"},"e"]})",
       "onAction", host::Action{"a", {{"x", "1"}, {"n", "5"}, {"z", ""}, {"x", ""}}}},
      {"an action without id or data", R"({"type":"action","data":{"id":"x"}})", "onAction",
       host::Action{"", {}}},
      {"an id that is no text", R"({"type":"up","actionId":12})", "onHold_up",
       host::Hold{"12", false}},
      {"a notification's option, both ids",
       notification_click_line("quellbox.notification.unreachable", "retry"),
       "onNotificationOptionClicked",
       host::NotificationClick{"quellbox.notification.unreachable", "retry"}},
      {"a notification's option without ids", R"({"type":"notificationOptionClicked"})",
       "onNotificationOptionClicked", host::NotificationClick{"", ""}},
      {"a notification's option with only its option id",
       R"({"type":"notificationOptionClicked","optionId":"retry"})", "onNotificationOptionClicked",
       host::NotificationClick{"", "retry"}},
      // Ids are handed back as they were given: only text can match one.
      {"a notification's ids that are no text",
       R"({"type":"notificationOptionClicked","notificationId":7,"optionId":{"id":"retry"}})",
       "onNotificationOptionClicked", host::NotificationClick{"", ""}},
      {"a notification's ids of null and a list",
       R"({"type":"notificationOptionClicked","notificationId":null,"optionId":["retry"]})",
       "onNotificationOptionClicked", host::NotificationClick{"", ""}},
  };
  return rows;
}

// The settings lists of "info" and "settings" folded: a setting element counts by the member
// that came first on the wire.
inline const std::vector<EventRow>& settings_rows() {
  static const std::vector<EventRow> rows{
      {"info, members against the alphabet",
       R"({"type":"info","settings":[{"Zeta":"1","Alpha":"2"},{"Only":"x"},{"b":"3","c":"4","a":"5"}]})",
       "onConnect", host::Info{"?", "?", {{"Zeta", "1"}, {"Only", "x"}, {"b", "3"}}}},
      {"settings, a setting after another",
       R"({"type":"settings","values":[{"Reconnection interval in seconds":"7","Connection status":"x"}]})",
       "onSettingUpdate", host::SettingsChange{{{"Reconnection interval in seconds", "7"}}}},
      {"settings, other elements passed over",
       R"({"type":"settings","values":[{"z":"1","a":"2"},{},"text",[1,2],{"one":"1"},{"n":null}]})",
       "onSettingUpdate",
       host::SettingsChange{{{"z", "1"}, {"one", "1"}}},
       {"settings element without a member: {}", R"(settings element without a member: "text")",
        "settings element without a member: [1,2]"}},
      {"settings, a name twice keeps its last value",
       R"({"type":"settings","values":[{"b":"1","a":"2","b":"3"}]})", "onSettingUpdate",
       host::SettingsChange{{{"b", "3"}}}},
      {"settings, a later element replaces an earlier one",
       R"({"type":"settings","values":[{"b":"1"},{"a":"2"},{"b":5}]})", "onSettingUpdate",
       host::SettingsChange{{{"a", "2"}, {"b", "5"}}}},
      {"settings that are no list",
       R"({"type":"settings","values":5})",
       "onSettingUpdate",
       host::SettingsChange{},
       {"settings that are not a list: 5"}},
      {"info's other members are not settings",
       R"({"type":"info","values":[{"z":"1","a":"2"}],"settings":[]})", "onConnect", host::Info{}},
  };
  return rows;
}

// A well-formed message of a type the plugin does not handle, and that type.
struct UnhandledRow {
  std::string line;
  std::string type;
};

inline const std::vector<UnhandledRow>& unhandled_rows() {
  static const std::vector<UnhandledRow> rows{
      {R"({"type":"listChange","actionId":"x"})", "listChange"},
      {R"({"type":"broadcast"})", "broadcast"},
      {R"({"type":"settingUpdate"})", "settingUpdate"},  // our outgoing name, never incoming
      {R"({"type":"Action"})", "Action"},
      {R"({"type":""})", ""},
  };
  return rows;
}

// A line that is no message, and why (logged as "Ignoring Touch Portal message: " and that).
struct MalformedRow {
  std::string line;
  ::testing::Matcher<std::string> reason;
};

inline const std::vector<MalformedRow>& malformed_rows() {
  using ::testing::AllOf;
  using ::testing::Eq;
  using ::testing::HasSubstr;
  using ::testing::StartsWith;
  static const std::vector<MalformedRow> rows = [] {
    const auto not_json = StartsWith("not JSON: [json.exception.parse_error.101] parse error");
    return std::vector<MalformedRow>{
        {"not json", not_json},
        {R"({"type":"action")", not_json},
        {R"({"type":"action"}})", not_json},
        {"{\"type\":\"action\",\"actionId\":\"\xFF\xFE\"}",
         AllOf(not_json, HasSubstr("ill-formed UTF-8"))},
        {"{\"type\":\"act\xC3\"}", AllOf(not_json, HasSubstr("ill-formed UTF-8"))},
        {R"([{"type":"action"}])", Eq("not a JSON object")},
        {R"("action")", Eq("not a JSON object")},
        {"42", Eq("not a JSON object")},
        {"null", Eq("not a JSON object")},
        {R"({"pluginId":"QuellBox","actionId":"x"})", Eq(R"(no "type" member)")},
        {R"({"Type":"action"})", Eq(R"(no "type" member)")},
        {R"({"type":5,"actionId":"x"})", Eq(R"("type" is not a string)")},
        {R"({"type":null})", Eq(R"("type" is not a string)")},
        {R"({"type":["action"]})", Eq(R"("type" is not a string)")},
        {R"({"type":"action","data":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
         Eq("nested deeper than 64 levels")},
    };
  }();
  return rows;
}

}  // namespace testing_support
