// What the plugin says to QuellBox and what it understands of QuellBox's replies.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tables/status_fields.hpp"

namespace net::quellbox {

// One outbound command. For "custom-action", `arg` is the custom action's name and always
// goes into "name"; for any other command it goes into "state" when it is not empty.
std::string command(std::string_view action, std::string_view arg = {});

// "update-status": one value per status field, in the order of STATUS_FIELDS, with the
// field's default where the member is missing. A value that is not a string is carried as its
// JSON text; null counts as missing.
struct StatusUpdate {
  std::array<std::string, ::quellbox::STATUS_FIELDS.size()> values;
};

// "list-custom-actions": the non-empty names of the object elements, in order.
struct CustomActions {
  std::vector<std::string> names;
};

// A frame that is not a JSON object, has another "action", or none.
struct Ignored {
  std::string reason;  // why, for the debug log; empty for a well-formed message of no interest
};

using Inbound = std::variant<StatusUpdate, CustomActions, Ignored>;

Inbound parse(std::string_view frame);

}  // namespace net::quellbox
