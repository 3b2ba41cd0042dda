// Action routing: what a press Touch Portal reports becomes, as data. At most one QuellBox
// command goes out per press, and a toggle's press also shows its choice at once on the status
// the toggle drives (QuellBox's next status message has the last word). No state, no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/tp_events.hpp"
#include "plugin/outputs.hpp"
#include "tables/ids.hpp"

namespace quellbox {

// The commands a press sends QuellBox, one kind per typed send of QuellBoxOut.
// A toggle's command with the state it asks for: "toggle", "on" or "off".
struct ToggleCommand {
  std::string_view command;
  std::string state;
  friend bool operator==(const ToggleCommand&, const ToggleCommand&) = default;
};
// A custom action, by its name.
struct CustomActionCommand {
  std::string name;
  friend bool operator==(const CustomActionCommand&, const CustomActionCommand&) = default;
};
// A command that carries nothing more.
struct PlainCommand {
  std::string_view command;
  friend bool operator==(const PlainCommand&, const PlainCommand&) = default;
};
using Command = std::variant<ToggleCommand, CustomActionCommand, PlainCommand>;

// `command` through its send.
void send(QuellBoxOut& quellbox, const Command& command);

// What a toggle's press shows before QuellBox confirms: the toggle's status and the state its
// command carried ("toggle", "on" or "off"), for StatusMirror::tp_update_state_on_action.
struct Echo {
  std::string_view status_name;
  std::string desired;
  friend bool operator==(const Echo&, const Echo&) = default;
};

struct Route {
  std::optional<Command> command;  // nothing: the id has no command
  std::optional<Echo> echo;        // shown only once the command has gone out
  friend bool operator==(const Route&, const Route&) = default;
};

// The toggles in table order, then the custom action, then the catalog.
Route route(const host::Action& action);

// A toggle's state from its choice field (the last entry of that id counts): "toggle", "on" or
// "off", in any letter case; anything else reads "toggle".
std::string figure_out_desired_state(const std::vector<host::ActionField>& data,
                                     const Toggle& toggle);
// The custom action's name from its name field (the first entry counts), lower-cased; "" when
// there is none.
std::string figure_out_custom_action_name(const std::vector<host::ActionField>& data);
// The catalog's command for `action_id`, old ids included; nothing when it has none.
std::optional<Command> dispatch_catalog_action(std::string_view action_id);

}  // namespace quellbox
