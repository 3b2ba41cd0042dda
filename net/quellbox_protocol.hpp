// What the plugin says to QuellBox and what it understands of QuellBox's frames: the exact
// text, for the QuellBox client alone. Pure functions: any thread.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "net/quellbox_events.hpp"

namespace net::qb_wire {

// A command, with "state" when `state` is not empty: identify, a toggle with its state, leave
// the meeting, a reaction.
std::string command(std::string_view action, std::string_view state = {});
// The "custom-action" command, its "name" always present.
std::string custom_action(std::string_view name);

// A frame that is not a JSON object, has another "action", or none.
struct Ignored {
  std::string reason;  // why, for the debug log; empty for a well-formed message of no interest
};

using Inbound = std::variant<StatusUpdate, CustomActions, Ignored>;

Inbound parse(std::string_view frame);

}  // namespace net::qb_wire
