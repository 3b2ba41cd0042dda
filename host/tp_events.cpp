/*
 * Turns an event into a deferred call: its tag picks the handler and the payload type, which
 * bind() packs together.
 */
#include "host/tp_events.hpp"

#include <utility>

namespace host {
namespace {

template <class Data, class Handler>
std::function<void()> bind(const Handler& handler, Event& event) {
  if (!handler) return {};
  // The closure owns a copy of the handler and the moved-out data; std::get throws
  // std::bad_variant_access if the event holds another alternative.
  return [handler, data = std::get<Data>(std::move(event.data))] { handler(data); };
}

}  // namespace

std::function<void()> handler_call(const TPHandlers& handlers, Event event) {
  switch (event.event) {
    case TPEvent::onConnect:
      return bind<Info>(handlers.onConnect, event);
    case TPEvent::onSettingUpdate:
      return bind<SettingsChange>(handlers.onSettingUpdate, event);
    case TPEvent::onAction:
      return bind<Action>(handlers.onAction, event);
    case TPEvent::onHold_down:
      return bind<Hold>(handlers.onHold_down, event);
    case TPEvent::onHold_up:
      return bind<Hold>(handlers.onHold_up, event);
    case TPEvent::onShutdown:
      return bind<Close>(handlers.onShutdown, event);
    case TPEvent::onNotificationOptionClicked:
      return bind<NotificationClick>(handlers.onNotificationOptionClicked, event);
  }
  // Reached only by a value outside the enum.
  return {};
}

}  // namespace host
