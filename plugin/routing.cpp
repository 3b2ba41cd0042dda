// Action routing: every press Touch Portal reports becomes at most one QuellBox command; the
// push-to-talk button's hold and release go to push-to-talk.
#include <algorithm>
#include <array>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "plugin/quellbox_plugin.hpp"
#include "plugin/text.hpp"
#include "tables/actions_catalog.hpp"
#include "tables/ids.hpp"

namespace quellbox {
namespace {

bool is_push_to_talk(const nlohmann::json& data) {
  return data.contains("actionId") && data["actionId"].is_string() &&
         data["actionId"].get_ref<const std::string&>() == PUSH_TO_TALK_ID;
}

// The event's "data" entries whose "id" is `field_id`, in order.
template <typename Visit>
void for_each_field(const nlohmann::json& data, std::string_view field_id, Visit visit) {
  if (!data.is_object()) return;
  const auto entries = data.find("data");
  if (entries == data.end() || !entries->is_array()) return;
  for (const auto& entry : *entries) {
    if (!entry.is_object()) continue;
    const auto id = entry.find("id");
    if (id == entry.end() || !id->is_string() || id->get_ref<const std::string&>() != field_id)
      continue;
    const auto value = entry.find("value");
    if (!visit(value == entry.end() ? nlohmann::json() : *value)) return;
  }
}

}  // namespace

std::string figure_out_desired_state(const nlohmann::json& data, std::string_view key) {
  std::string result = "toggle";
  const auto field_id = "quellbox.action." + std::string(key) + ".choices";
  for_each_field(data, field_id, [&](const nlohmann::json& value) {
    result = to_lower(value_text(value));
    return true;  // the last entry counts
  });
  constexpr std::array<std::string_view, 3> known{"toggle", "on", "off"};
  return std::ranges::find(known, result) != known.end() ? result : "toggle";
}

std::string figure_out_custom_action_name(const nlohmann::json& data) {
  std::string name;
  for_each_field(data, CUSTOM_ACTION_NAME_FIELD, [&](const nlohmann::json& value) {
    name = to_lower(value_text(value));
    return false;  // the first entry counts
  });
  return name;
}

void QuellBoxPlugin::onAction(const nlohmann::json& data) {
  tp_logger_->debug("onAction: {}", JsonText{data});
  const std::string action_id = data.contains("actionId") ? value_text(data["actionId"]) : "";
  const auto toggle = std::ranges::find(TOGGLES, action_id, &Toggle::action_id);
  if (toggle != TOGGLES.end()) {
    const auto desired = figure_out_desired_state(data, toggle->command);
    link_.qb_websocket_send_action(toggle->command, desired);
    // Shown at once; QuellBox's next status message has the last word.
    mirror_.tp_update_state_on_action(toggle->status_name, desired);
    return;
  }
  if (action_id == CUSTOM_ACTION_ID) {
    link_.qb_websocket_send_action(CUSTOM_ACTION_COMMAND, figure_out_custom_action_name(data));
    return;
  }
  dispatch_catalog_action(action_id);
}

void QuellBoxPlugin::dispatch_catalog_action(std::string_view action_id) {
  const auto entry = actions_catalog::resolve(action_id);
  if (!entry) {
    tp_logger_->debug("No catalog entry for actionId: {}", action_id);
    return;
  }
  switch (entry->path) {
    case actions_catalog::Path::direct:
      return link_.qb_websocket_send_action(entry->ws_action);
    case actions_catalog::Path::custom:
      return link_.qb_websocket_send_action(CUSTOM_ACTION_COMMAND, entry->ws_action);
  }
}

void QuellBoxPlugin::onHoldDown(const nlohmann::json& data) {
  tp_logger_->debug("onHold_down: {}", JsonText{data});
  if (is_push_to_talk(data)) push_to_talk_.press();
}

void QuellBoxPlugin::onHoldUp(const nlohmann::json& data) {
  tp_logger_->debug("onHold_up: {}", JsonText{data});
  if (is_push_to_talk(data)) push_to_talk_.release();
}

}  // namespace quellbox
