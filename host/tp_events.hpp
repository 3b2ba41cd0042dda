// The six events a plugin can handle: each one's message type on Touch Portal's socket, its
// name as Touch Portal's SDKs name the handler, and where its message carries the settings.
// Everything that maps one to another reads kEvents.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace host {

enum class TPEvent { onConnect, onSettingUpdate, onAction, onHold_down, onHold_up, onShutdown };

struct TPEventInfo {
  TPEvent event;
  std::string_view type;  // the "type" member of Touch Portal's message
  std::string_view name;  // the handler's name, e.g. "onHold_down"
  // The member holding the plugin's settings, a list of one-member objects; "" for none.
  std::string_view settings = {};
};

// In the enum's order, so that an event's entry is kEvents[event_index(event)].
inline constexpr std::array<TPEventInfo, 6> kEvents{{
    {TPEvent::onConnect, "info", "onConnect", "settings"},
    {TPEvent::onSettingUpdate, "settings", "onSettingUpdate", "values"},
    {TPEvent::onAction, "action", "onAction"},
    {TPEvent::onHold_down, "down", "onHold_down"},
    {TPEvent::onHold_up, "up", "onHold_up"},
    {TPEvent::onShutdown, "closePlugin", "onShutdown"},
}};

constexpr std::size_t event_index(TPEvent event) {
  return static_cast<std::size_t>(event);
}

constexpr const TPEventInfo& event_info(TPEvent event) {
  return kEvents[event_index(event)];
}

static_assert([] {
  for (std::size_t i = 0; i < kEvents.size(); ++i)
    if (event_index(kEvents[i].event) != i) return false;
  return true;
}());

}  // namespace host
