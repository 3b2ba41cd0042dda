// The seven events a plugin can handle, as the plugin sees them: decoded from Touch Portal's
// messages by this layer, so that no handler reads a message member. TP_EVENTS ties each one to
// its message type on Touch Portal's socket and to its name as Touch Portal's SDKs name the
// handler; everything that maps one to another reads it. Constant data and values: any thread
// (the client runs the handlers on its loop's thread).
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace host {

enum class TPEvent {
  onConnect,
  onSettingUpdate,
  onAction,
  onHold_down,
  onHold_up,
  onShutdown,
  onNotificationOptionClicked,
};

struct TPEventInfo {
  TPEvent event;
  std::string_view type;  // the "type" member of Touch Portal's message
  std::string_view name;  // the handler's name, e.g. "onHold_down"
  // The member holding the plugin's settings, a list of one-member objects; "" for none.
  std::string_view settings = {};
};

// In the enum's order, so that an event's entry is TP_EVENTS[event_index(event)].
inline constexpr std::array<TPEventInfo, 7> TP_EVENTS{{
    {TPEvent::onConnect, "info", "onConnect", "settings"},
    {TPEvent::onSettingUpdate, "settings", "onSettingUpdate", "values"},
    {TPEvent::onAction, "action", "onAction"},
    {TPEvent::onHold_down, "down", "onHold_down"},
    {TPEvent::onHold_up, "up", "onHold_up"},
    {TPEvent::onShutdown, "closePlugin", "onShutdown"},
    {TPEvent::onNotificationOptionClicked, "notificationOptionClicked",
     "onNotificationOptionClicked"},
}};

constexpr std::size_t event_index(TPEvent event) {
  return static_cast<std::size_t>(event);
}

constexpr const TPEventInfo& event_info(TPEvent event) {
  return TP_EVENTS[event_index(event)];
}

static_assert([] {
  for (std::size_t i = 0; i < TP_EVENTS.size(); ++i)
    if (event_index(TP_EVENTS[i].event) != i) return false;
  return true;
}());

// Values Touch Portal sends as text read as that text; any other JSON value as its compact JSON
// text (5 reads "5", true "true").

// The plugin's settings as a message lists them: each name once, with the value of the last
// element that names it. An element counts by the member that came first on the wire; elements
// that are no object, have no member or a null value are passed over.
using SettingValues = std::map<std::string, std::string, std::less<>>;

// "info": the answer to the pairing.
struct Info {
  std::string tp_version = "?";      // "tpVersionString"; "?" when missing
  std::string plugin_version = "?";  // "pluginVersion" as entry.tp declares it; "?" when missing
  SettingValues settings;
  friend bool operator==(const Info&, const Info&) = default;
};

// "settings": the user saved the plugin's settings.
struct SettingsChange {
  SettingValues values;
  friend bool operator==(const SettingsChange&, const SettingsChange&) = default;
};

// One entry of an action's data: a field of the button and the value the user gave it ("" for
// none). Entries without a text "id" are passed over; the others keep their order.
struct ActionField {
  std::string id;
  std::string value;
  friend bool operator==(const ActionField&, const ActionField&) = default;
};

// "action": a button was pressed.
struct Action {
  std::string action_id;  // "" when missing
  std::vector<ActionField> data;
  friend bool operator==(const Action&, const Action&) = default;
};

// "down" and "up": a button in an On Hold tab was pressed, then let go.
struct Hold {
  std::string action_id;  // "" when missing
  bool down = true;
  friend bool operator==(const Hold&, const Hold&) = default;
};

// "closePlugin": Touch Portal stops the plugin.
struct Close {
  friend bool operator==(const Close&, const Close&) = default;
};

// "notificationOptionClicked": the user clicked an option of a notification the plugin showed.
struct NotificationClick {
  std::string notification_id;  // "notificationId"; "" when missing or no text
  std::string option_id;        // "optionId"; "" when missing or no text
  friend bool operator==(const NotificationClick&, const NotificationClick&) = default;
};

struct Event {
  TPEvent event;
  std::variant<Info, SettingsChange, Action, Hold, Close, NotificationClick> data;
  friend bool operator==(const Event&, const Event&) = default;
};

// The plugin's entry points, one per event; a missing one leaves its event unhandled.
struct TPHandlers {
  std::function<void(const Info&)> onConnect = {};
  std::function<void(const SettingsChange&)> onSettingUpdate = {};
  std::function<void(const Action&)> onAction = {};
  std::function<void(const Hold&)> onHold_down = {};
  std::function<void(const Hold&)> onHold_up = {};
  std::function<void(const Close&)> onShutdown = {};
  std::function<void(const NotificationClick&)> onNotificationOptionClicked = {};
};

// One option of a notification the plugin shows (TPClient::show_notification): the id Touch
// Portal hands back in a NotificationClick, and the text the user clicks.
struct NotificationOption {
  std::string id;
  std::string title;
  friend bool operator==(const NotificationOption&, const NotificationOption&) = default;
};

// The call of the handler of `event`, holding the event's data, ready to run on any thread;
// empty when the event has no handler. What the handler throws passes through.
std::function<void()> handler_call(const TPHandlers& handlers, Event event);

}  // namespace host
