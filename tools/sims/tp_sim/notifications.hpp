// tp-sim's notification centre: the notifications the plugin has shown with showNotification,
// the last one per id as Touch Portal keeps them, and the option a user's click names. No
// locking here: TouchPortalSim's mutex guards it, from the event loop's thread (a plugin's
// showNotification) and the command loop's (a click).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "entry_file.hpp"

namespace tp_sim {

struct NotificationOption {
  std::string id;
  std::string title;
};

struct Notification {
  std::string id;
  std::string title;
  std::string message;
  std::vector<NotificationOption> options;  // at least one
  // Touch Portal marks a notification handled once one of its options is clicked; showing the
  // id again brings it back.
  bool handled = false;
};

// A showNotification message as Touch Portal takes it, or why Touch Portal would pass it over.
std::variant<Notification, std::string> read_notification(const nlohmann::json& message);

// One line for the transcript: ID "TITLE": "MESSAGE" options OPTION="TITLE" ...
std::string describe(const Notification& notification);

// What a click sends: the notification's id and one of its options.
struct Click {
  std::string notification_id;
  NotificationOption option;
};

class NotificationCentre {
 public:
  // Far more ids than a plugin has any use for; beyond it a runaway plugin could fill memory.
  static constexpr std::size_t MAX_NOTIFICATIONS = 1000;

  // Shows `notification`, in place of an earlier one of its id. False, showing nothing, when a
  // new id would be one more than MAX_NOTIFICATIONS.
  bool show(Notification notification);

  // The option a click names and marks its notification handled, or why it cannot be clicked.
  // A notification is named by its id or the end of its id after a dot ("unreachable"); an
  // empty one names the one shown last. An empty option names its first.
  std::variant<Click, std::string> click(std::string_view notification, std::string_view option);

  // A notification by name as click() takes it, handled or not.
  Found<Notification> find(std::string_view notification) const;

  // In the order their ids were first shown.
  const std::vector<Notification>& all() const { return shown_; }

 private:
  std::variant<std::size_t, std::string> index_of(std::string_view notification) const;

  std::vector<Notification> shown_;
  std::string last_;  // the id shown last
};

}  // namespace tp_sim
