/*
 * Checks showNotification messages, keeps the latest notification of each id, and settles which
 * one a click means. read_notification rejects a message with no options or a malformed one, so a
 * stored notification that came through it has a first option for click() to fall back on.
 * index_of does the naming for both find() and click(), and gives either a position in shown_ or
 * the text that explains the refusal.
 */
#include "notifications.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "text.hpp"

namespace tp_sim {

using nlohmann::json;
using sims::quote;
using sims::text_member;

namespace {

// An empty result means the option is usable. read_notification relies on that when it
// dereferences both strings without a further test.
std::string option_problem(const json& option, std::size_t index) {
  if (!option.is_object()) return fmt::format("options[{}] is not an object", index);
  for (const char* key : {"id", "title"}) {
    if (text_member(option, key) == nullptr)
      return fmt::format("options[{}] has no \"{}\" string", index, key);
  }
  return {};
}

}  // namespace

std::variant<Notification, std::string> read_notification(const json& message) {
  Notification notification;
  for (const auto& [key, target] :
       {std::pair{"notificationId", &notification.id}, std::pair{"title", &notification.title},
        std::pair{"msg", &notification.message}}) {
    // Keys are tried in the order of the list above, so a message lacking both title and msg is
    // reported for title.
    const auto* text = text_member(message, key);
    if (text == nullptr) return fmt::format("no \"{}\" string", key);
    *target = *text;
  }
  const auto options = message.find("options");
  if (options == message.end() || !options->is_array() || options->empty())
    return "no \"options\" list with at least one option";
  for (std::size_t i = 0; i < options->size(); ++i) {
    const auto& option = (*options)[i];
    if (auto problem = option_problem(option, i); !problem.empty()) return problem;
    notification.options.push_back({*text_member(option, "id"), *text_member(option, "title")});
  }
  return notification;
}

std::string describe(const Notification& notification) {
  std::vector<std::string> options;
  for (const auto& option : notification.options)
    options.push_back(fmt::format("{}={}", sims::printable(option.id), quote(option.title)));
  return fmt::format("{} {}: {} options {}", sims::printable(notification.id),
                     quote(notification.title), quote(notification.message),
                     sims::join(options, " "));
}

bool NotificationCentre::show(Notification notification) {
  const auto same = std::ranges::find(shown_, notification.id, &Notification::id);
  // The limit counts ids, so with 1000 held a known id can still be shown again while a new one is
  // refused.
  if (same == shown_.end() && shown_.size() >= MAX_NOTIFICATIONS) return false;
  // Copied before the moves below, which leave the parameter's id unspecified.
  last_ = notification.id;
  // Replacing in place keeps the id's position, and the fresh value arrives with handled false.
  if (same != shown_.end()) {
    *same = std::move(notification);
  } else {
    shown_.push_back(std::move(notification));
  }
  return true;
}

std::variant<std::size_t, std::string> NotificationCentre::index_of(
    std::string_view notification) const {
  if (shown_.empty()) return std::string("the plugin has shown no notification");
  const auto name = notification.empty() ? std::string_view(last_) : notification;
  std::vector<std::size_t> matches;
  const auto suffix = fmt::format(".{}", name);
  for (std::size_t i = 0; i < shown_.size(); ++i) {
    // An exact id wins even after suffix matches: with "a.mute" and "mute" shown, "mute" gives
    // index 1. With "x.mute" and "y.mute" the same name is ambiguous.
    if (shown_[i].id == name) return i;
    if (shown_[i].id.size() > suffix.size() && shown_[i].id.ends_with(suffix)) matches.push_back(i);
  }
  if (matches.size() == 1) return matches.front();
  std::vector<std::string> ids;
  for (const auto i : matches)
    ids.push_back(shown_[i].id);
  if (matches.size() > 1) {
    return fmt::format("notification {} is ambiguous; it could be {}", quote(name),
                       sims::join(ids, ", "));
  }
  for (const auto& shown : shown_)
    ids.push_back(shown.id);
  return fmt::format("the plugin has shown no notification {}; shown: {}", quote(name),
                     sims::join(ids, ", "));
}

Found<Notification> NotificationCentre::find(std::string_view notification) const {
  const auto index = index_of(notification);
  if (const auto* problem = std::get_if<std::string>(&index)) return *problem;
  // The pointer leads into shown_, so a later show() that grows the vector can invalidate it; use
  // it under the same lock.
  return &shown_[std::get<std::size_t>(index)];
}

std::variant<Click, std::string> NotificationCentre::click(std::string_view notification,
                                                           std::string_view option) {
  const auto index = index_of(notification);
  if (const auto* problem = std::get_if<std::string>(&index)) return *problem;
  auto& shown = shown_[std::get<std::size_t>(index)];
  if (shown.handled) {
    return fmt::format(
        "notification {} was handled by a click already; Touch Portal offers its options again "
        "only when the plugin shows it again",
        shown.id);
  }
  const auto chosen = option.empty()
                          ? shown.options.begin()
                          : std::ranges::find(shown.options, option, &NotificationOption::id);
  if (chosen == shown.options.end()) {
    std::vector<std::string> ids;
    for (const auto& o : shown.options)
      ids.push_back(o.id);
    return fmt::format("notification {} has no option {}; its options: {}", shown.id, quote(option),
                       sims::join(ids, ", "));
  }
  // Set once the option is resolved, so a click with an unknown option leaves the notification
  // open to another try.
  shown.handled = true;
  return Click{shown.id, *chosen};
}

}  // namespace tp_sim
