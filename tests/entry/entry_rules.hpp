// Touch Portal's rules for an entry.tp, as our reference of its description file states them:
// the members each object must or may have and their JSON types, the values a `type` may take,
// unique and well-formed ids, placeholders that name the action's own data fields, defaults
// among the choices, sub-category references that exist, events on declared states offering
// those states' choices, and the API level the used features need.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace entry_rules {

// Every rule broken, one readable line each, with the JSON path of the offending object.
// Choice fields named in `filled_at_run_time` may ship an empty list with an empty default:
// the plugin replaces the list with choiceUpdate.
std::vector<std::string> problems(const nlohmann::json& entry,
                                  const std::set<std::string>& filled_at_run_time = {});

}  // namespace entry_rules
