/*
 * Two linear searches over constant tables: an old id is first swapped for its current one, so
 * quellbox.action.react_like gives react-like, sent direct.
 */
#include "tables/actions_catalog.hpp"

#include <algorithm>

namespace actions_catalog {

std::optional<DispatchEntry> resolve(std::string_view action_id) {
  const auto alias = std::ranges::find(LEGACY_ALIASES, action_id, &Alias::old_id);
  if (alias != LEGACY_ALIASES.end()) action_id = alias->current_id;
  const auto row = std::ranges::find(DISPATCH, action_id, &DispatchRow::action_id);
  if (row == DISPATCH.end()) return std::nullopt;
  return row->entry;
}

}  // namespace actions_catalog
