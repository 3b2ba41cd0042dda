/*
 * Turns one press into a Route as plain data, keeping nothing between calls. route() tries the
 * toggle table, then the custom action's id, then the catalog, and the first match decides. send()
 * is a separate step, so a route can be examined before its command goes out.
 */
#include "plugin/routing.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "plugin/text.hpp"
#include "tables/actions_catalog.hpp"

namespace quellbox {

std::string figure_out_desired_state(const std::vector<host::ActionField>& data,
                                     const Toggle& toggle) {
  std::string result(TOGGLE_STATE_TOGGLE);
  for (const auto& field : data)
    if (field.id == toggle.choice_field_id) result = to_lower(field.value);
  // Checked after the loop, so the last matching entry decides even when it is not understood:
  // "ON" followed by "maybe" gives "toggle", not "on".
  const bool known =
      result == TOGGLE_STATE_TOGGLE || result == TOGGLE_STATE_ON || result == TOGGLE_STATE_OFF;
  return known ? result : std::string(TOGGLE_STATE_TOGGLE);
}

std::string figure_out_custom_action_name(const std::vector<host::ActionField>& data) {
  const auto field = std::ranges::find(data, CUSTOM_ACTION_NAME_FIELD, &host::ActionField::id);
  return field == data.end() ? std::string() : to_lower(field->value);
}

std::optional<Command> dispatch_catalog_action(std::string_view action_id) {
  const auto entry = actions_catalog::resolve(action_id);
  if (!entry) return std::nullopt;
  switch (entry->path) {
    case actions_catalog::Path::direct:
      return PlainCommand{entry->ws_action};
    case actions_catalog::Path::custom:
      // This command owns a copy of the name, while PlainCommand above keeps only a view, so the
      // catalog's text must outlive it.
      return CustomActionCommand{std::string(entry->ws_action)};
  }
  return std::nullopt;
}

void send(QuellBoxOut& quellbox, const Command& command) {
  // One overload per alternative of Command: a new alternative that none of them accepts fails to
  // compile at std::visit.
  struct Send {
    QuellBoxOut& quellbox;
    void operator()(const ToggleCommand& c) const { quellbox.send_toggle(c.command, c.state); }
    void operator()(const CustomActionCommand& c) const { quellbox.send_custom_action(c.name); }
    void operator()(const PlainCommand& c) const { quellbox.send_command(c.command); }
  };
  std::visit(Send{quellbox}, command);
}

Route route(const host::Action& action) {
  const auto toggle = std::ranges::find(TOGGLES, action.action_id, &Toggle::action_id);
  if (toggle != TOGGLES.end()) {
    auto desired = figure_out_desired_state(action.data, *toggle);
    // Braced initializers run left to right, so the command copies `desired` before the echo moves
    // it away.
    return {ToggleCommand{toggle->command, desired}, Echo{toggle->status_name, std::move(desired)}};
  }
  if (action.action_id == CUSTOM_ACTION_ID) {
    return {CustomActionCommand{figure_out_custom_action_name(action.data)}, {}};
  }
  return {dispatch_catalog_action(action.action_id), {}};
}

}  // namespace quellbox
