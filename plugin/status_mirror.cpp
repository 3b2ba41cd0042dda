// The status mirror: the plugin's copy of QuellBox's six status fields, and what it publishes
// to Touch Portal. Each change is published under the same lock as the change itself, so Touch
// Portal receives the updates in the order the mirror took them and ends up showing what the
// mirror holds. Publishing only queues the lines (TPClient never waits for the socket), and
// the client takes no lock of ours, so holding the lock meanwhile is cheap and cannot deadlock.
#include <algorithm>

#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "plugin/quellbox_plugin.hpp"

namespace quellbox {
namespace {

std::string_view state_id_of(std::string_view name) {
  const auto field = std::ranges::find(STATUS_FIELDS, name, &StatusField::name);
  if (field == STATUS_FIELDS.end())
    throw std::invalid_argument("unknown status " + std::string(name));
  return field->state_id;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> QuellBoxPlugin::states_snapshot_locked() const {
  std::vector<std::pair<std::string, std::string>> states;
  states.reserve(STATUS_FIELDS.size());
  for (const auto& field : STATUS_FIELDS) {
    const auto value = qb_status.find(field.name);
    states.emplace_back(field.state_id, value == qb_status.end() ? "" : value->second);
  }
  return states;
}

void QuellBoxPlugin::tp_send_states() {
  std::lock_guard lock(qb_status_lock);
  TPClient->state_update_many(states_snapshot_locked());
}

void QuellBoxPlugin::tp_update_states_to_disconnected() {
  {
    std::lock_guard lock(qb_status_lock);
    for (const auto& field : STATUS_FIELDS)
      qb_status.insert_or_assign(std::string(field.name), std::string(field.disconnected_value));
    TPClient->state_update_many(states_snapshot_locked());
  }
  TPClient->setting_update(SETTING_CONNECTION_STATUS, "Disconnected");
}

void QuellBoxPlugin::tp_update_state_on_action(std::string_view name) {
  const auto state_id = state_id_of(name);
  std::lock_guard lock(qb_status_lock);
  auto& value = qb_status[std::string(name)];
  value = value == "active" ? "inactive" : "active";
  TPClient->state_update(state_id, value);
}

void QuellBoxPlugin::tp_apply_status_update(const net::quellbox::StatusUpdate& values) {
  std::lock_guard lock(qb_status_lock);
  for (std::size_t i = 0; i < STATUS_FIELDS.size(); ++i)
    qb_status.insert_or_assign(std::string(STATUS_FIELDS[i].name), values.values[i]);
  TPClient->state_update_many(states_snapshot_locked());
}

void QuellBoxPlugin::tp_publish_custom_actions(const std::vector<std::string>& names) {
  TPLogger->info("QuellBox known custom actions: {}", names);
  if (names.empty()) return;
  try {
    TPClient->choice_update(CUSTOM_ACTION_NAME_FIELD, names);
  } catch (const std::exception& e) {
    TPLogger->debug("choiceUpdate skipped: {}", e.what());
  }
}

void QuellBoxPlugin::tp_set_state(std::string_view name, std::string_view value) {
  const auto state_id = state_id_of(name);
  std::lock_guard lock(qb_status_lock);
  qb_status.insert_or_assign(std::string(name), std::string(value));
  TPClient->state_update(state_id, value);
}

}  // namespace quellbox
