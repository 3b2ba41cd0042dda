// Every catalog and legacy action id with the frame its press sends, written out as QuellBox
// reads it: the routing tests of the whole plugin and of the routing function both go by it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tables/actions_catalog.hpp"
#include "wire_text.hpp"

namespace testing_support {

struct CatalogRow {
  std::string_view id;
  std::string frame;
};

inline const std::vector<CatalogRow>& catalog_rows() {
  static const std::vector<CatalogRow> rows{
      {"quellbox.action.leave_meeting", frame("leave_meeting")},
      {"quellbox.action.bring_to_front", frame("bring-to-front")},
      {"quellbox.action.teams.react_applause", frame("react-applause")},
      {"quellbox.action.teams.react_laugh", frame("react-laugh")},
      {"quellbox.action.teams.react_like", frame("react-like")},
      {"quellbox.action.teams.react_love", frame("react-love")},
      {"quellbox.action.teams.react_wow", frame("react-wow")},
      {"quellbox.action.teams.raise_hand", frame("custom-action", R"("name": "raise-hand")")},
      {"quellbox.action.teams.toggle_chat", frame("custom-action", R"("name": "toggle-chat")")},
      {"quellbox.action.zoom.raise_hand", frame("custom-action", R"("name": "raise-hand")")},
      {"quellbox.action.zoom.toggle_chat", frame("custom-action", R"("name": "toggle-chat")")},
      {"quellbox.action.zoom.toggle_participants",
       frame("custom-action", R"("name": "toggle-participants")")},
      {"quellbox.action.zoom.react_thumbs_up",
       frame("custom-action", R"("name": "react-thumbs-up")")},
      {"quellbox.action.zoom.react_clap", frame("custom-action", R"("name": "react-clap")")},
      {"quellbox.action.zoom.react_heart", frame("custom-action", R"("name": "react-heart")")},
      {"quellbox.action.zoom.react_laugh", frame("custom-action", R"("name": "react-laugh")")},
      {"quellbox.action.zoom.react_wow", frame("custom-action", R"("name": "react-wow")")},
      {"quellbox.action.zoom.react_tada", frame("custom-action", R"("name": "react-tada")")},
      {"quellbox.action.meet.raise_hand", frame("custom-action", R"("name": "raise-hand")")},
      {"quellbox.action.meet.toggle_chat", frame("custom-action", R"("name": "toggle-chat")")},
      {"quellbox.action.meet.toggle_participants",
       frame("custom-action", R"("name": "toggle-participants")")},
      {"quellbox.action.meet.live_caption", frame("custom-action", R"("name": "live-caption")")},
      {"quellbox.action.raise_hand", frame("custom-action", R"("name": "raise-hand")")},
      {"quellbox.action.react_applause", frame("react-applause")},
      {"quellbox.action.react_laugh", frame("react-laugh")},
      {"quellbox.action.react_like", frame("react-like")},
      {"quellbox.action.react_love", frame("react-love")},
      {"quellbox.action.react_wow", frame("react-wow")},

  };
  return rows;
}

// One row per id of the catalog and its old ids.
inline constexpr std::size_t CATALOG_IDS =
    actions_catalog::DISPATCH.size() + actions_catalog::LEGACY_ALIASES.size();

}  // namespace testing_support
