// The QuellBox link: identify, commands, the custom-action list request, and the three
// callbacks the link runs on its own thread.
#include <type_traits>
#include <variant>

#include <spdlog/spdlog.h>

#include "plugin/quellbox_plugin.hpp"

namespace quellbox {

namespace qb = net::quellbox;

// Copies the shared pointer under the lock and sends after releasing it, so the link object stays
// alive for the whole send and other users of the lock don't wait on the socket. Throws
// NotConnected both before the first link exists and, from the link itself, while no connection is
// open.
void QuellBoxPlugin::qb_send(const std::string& message) {
  std::shared_ptr<net::WebSocketLink> link;
  {
    std::lock_guard lock(qb_websocket_lock);
    link = qb_websocket;
  }
  if (!link) throw net::NotConnected();
  link->send(message);
}

void QuellBoxPlugin::qb_websocket_identify() {
  // One identify per connection: ws_on_close clears the flag. It is set only after the send, so a
  // send that throws leaves the next call free to try again.
  if (qb_websocket_identified) return;
  TPLogger->debug("QuellBox sending websocket action: identify");
  qb_send(qb::command("identify"));
  qb_websocket_identified = true;
}

void QuellBoxPlugin::qb_websocket_send_action(std::string_view action, std::string_view state) {
  const auto message = qb::command(action, state);
  TPLogger->debug("QuellBox sending websocket action: {}, message: {}", action, message);
  qb_send(message);
}

void QuellBoxPlugin::qb_websocket_request_custom_actions() {
  TPLogger->debug("QuellBox requesting custom actions list");
  qb_send(qb::command("list-custom-actions"));
}

// Blocks the calling thread for as long as the link runs.
void QuellBoxPlugin::qb_open_websocket() {
  std::shared_ptr<net::WebSocketLink> link;
  {
    std::lock_guard lock(qb_websocket_lock);
    // Tested under the same lock that sets qb_link_running below, so two callers at once can't
    // both start a link. After qb_close_websocket this returns without connecting.
    if (qb_link_closed || qb_link_running) return;
    // The callbacks run inside link->run() below, while `link` is set.
    net::LinkCallbacks callbacks{
        [this, &link] { ws_on_open(*link); },
        [this, &link](std::string_view message) { ws_on_message(*link, message); },
        [this, &link](int code, std::string_view reason) { ws_on_close(*link, code, reason); }};
    link = std::make_shared<net::WebSocketLink>(options_.quellbox, std::move(callbacks), TPLogger);
    qb_websocket = link;
    qb_link_running = true;
  }
  // Clears the flag also when run() throws. qb_websocket keeps pointing at the finished link, so a
  // non-null pointer doesn't mean a running one.
  struct RunEnds {
    QuellBoxPlugin& plugin;
    ~RunEnds() {
      std::lock_guard lock(plugin.qb_websocket_lock);
      plugin.qb_link_running = false;
    }
  } run_ends{*this};
  // Must run without qb_websocket_lock: ws_on_open takes that lock again through qb_send.
  link->run(reconnection_interval());
}

bool QuellBoxPlugin::qb_websocket_is_open() const {
  // Only the link's connected flag: reading from the link here would take a message away
  // from the link's own run.
  std::lock_guard lock(qb_websocket_lock);
  return qb_websocket && qb_websocket->connected();
}

// Unlike qb_websocket_is_open, also true while the link waits between attempts.
bool QuellBoxPlugin::qb_link_active() const {
  std::lock_guard lock(qb_websocket_lock);
  return qb_link_running;
}

void QuellBoxPlugin::qb_close_websocket() noexcept {
  std::shared_ptr<net::WebSocketLink> link;
  {
    std::lock_guard lock(qb_websocket_lock);
    // Set even when there is no link yet, so that a later open does nothing.
    qb_link_closed = true;
    link = qb_websocket;
  }
  if (link) link->close();
}

// "Connected" is shown only once both sends were accepted; if either throws, the setting is left
// as it was.
void QuellBoxPlugin::ws_on_open(net::WebSocketLink&) {
  TPLogger->info("QuellBox websocket opened");
  qb_websocket_identify();
  qb_websocket_request_custom_actions();
  TPClient->setting_update(SETTING_CONNECTION_STATUS, "Connected");
}

void QuellBoxPlugin::ws_on_message(net::WebSocketLink&, std::string_view message) {
  TPLogger->debug("QuellBox websocket message: {}", message);
  std::visit(
      [this](const auto& inbound) {
        using T = std::decay_t<decltype(inbound)>;
        if constexpr (std::is_same_v<T, qb::StatusUpdate>) {
          tp_apply_status_update(inbound);
        } else if constexpr (std::is_same_v<T, qb::CustomActions>) {
          // The answer to the list request made in ws_on_open arrives here.
          tp_publish_custom_actions(inbound.names);
        } else if (!inbound.reason.empty()) {
          TPLogger->debug("Ignoring QuellBox message: {}", inbound.reason);
        }
      },
      qb::parse(message));
}

void QuellBoxPlugin::ws_on_close(net::WebSocketLink&, int, std::string_view) {
  TPLogger->info("QuellBox websocket closed.");
  // Without this the next connection would skip its identify.
  qb_websocket_identified = false;
  tp_update_states_to_disconnected();
}

}  // namespace quellbox
