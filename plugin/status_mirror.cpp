/*
 * Holds the latest value of each status field and passes changes on to Touch Portal. Each change
 * is written to values_ as well as sent, so publishing everything again repeats the current
 * picture. Whole-status changes go out as one batch, while a toggle's press or a single set sends
 * just its own state. Custom action names pass straight through and are not kept.
 */
#include "plugin/status_mirror.hpp"

#include <stdexcept>
#include <utility>

#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "tables/ids.hpp"

namespace quellbox {
namespace {

// Callers look the index up before they write, so an unknown name throws with values_ unchanged
// and nothing sent.
std::size_t index_of(std::string_view name) {
  const auto index = status_field_index(name);
  if (!index) throw std::invalid_argument("unknown status " + std::string(name));
  return *index;
}

}  // namespace

StatusMirror::StatusMirror(TouchPortalOut& touch_portal, std::shared_ptr<spdlog::logger> log)
    : touch_portal_(touch_portal), log_(std::move(log)) {}

void StatusMirror::publish_all() {
  std::vector<std::pair<std::string, std::string>> states;
  states.reserve(STATUS_FIELDS.size());
  for (std::size_t i = 0; i < STATUS_FIELDS.size(); ++i)
    states.emplace_back(STATUS_FIELDS[i].state_id, values_[i]);
  touch_portal_.state_update_many(states);
}

void StatusMirror::tp_send_states() {
  publish_all();
}

void StatusMirror::tp_update_states_to_disconnected() {
  for (std::size_t i = 0; i < STATUS_FIELDS.size(); ++i)
    values_[i] = STATUS_FIELDS[i].disconnected_value;
  publish_all();
  touch_portal_.setting_update(SETTING_CONNECTION_STATUS, "Disconnected");
}

void StatusMirror::tp_update_state_on_action(std::string_view name, std::string_view desired) {
  const auto index = index_of(name);
  auto& value = values_[index];
  if (desired == TOGGLE_STATE_ON) {
    value = STATUS_ACTIVE;
  } else if (desired == TOGGLE_STATE_OFF) {
    value = STATUS_INACTIVE;
  } else {
    // Flips the value held now, not one confirmed by QuellBox: two quick "toggle" presses on
    // "active" give "inactive", then "active" again.
    value = value == STATUS_ACTIVE ? STATUS_INACTIVE : STATUS_ACTIVE;
  }
  touch_portal_.state_update(STATUS_FIELDS[index].state_id, value);
}

void StatusMirror::tp_apply_status_update(const net::StatusUpdate& values) {
  values_ = values.values;
  publish_all();
}

void StatusMirror::tp_publish_custom_actions(const std::vector<std::string>& names) {
  log_->info("QuellBox known custom actions: {}", names);
  // An empty list sends nothing, so it does not replace choices published earlier.
  if (names.empty()) return;
  // A failed update ends here as a debug line and does not reach whoever is handling QuellBox's
  // message.
  try {
    touch_portal_.choice_update(CUSTOM_ACTION_NAME_FIELD, names);
  } catch (const std::exception& e) {
    log_->debug("choiceUpdate skipped: {}", e.what());
  }
}

void StatusMirror::tp_set_state(std::string_view name, std::string_view value) {
  const auto index = index_of(name);
  values_[index] = value;
  touch_portal_.state_update(STATUS_FIELDS[index].state_id, value);
}

}  // namespace quellbox
