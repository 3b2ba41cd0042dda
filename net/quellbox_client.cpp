/*
 * Turns the link's callbacks into typed events for the plugin, and the plugin's calls into frames
 * for the link. An incoming frame goes through qb_wire::parse, and the type it yields picks the
 * handler; an outgoing one is built by qb_wire and ends in send(). The link is made by the first
 * qb_open_websocket() and kept when a connection ends, so a set link_ does not mean that a
 * connection is open.
 */
#include "net/quellbox_client.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include <spdlog/spdlog.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "net/quellbox_protocol.hpp"
#include "tables/ids.hpp"

namespace net {

// The log is copied into both the client and the factory: the order in which arguments are
// evaluated is unspecified, so moving it into one could leave the other null. The factory holds
// loop and machine by reference.
QuellBoxClient::QuellBoxClient(boost::asio::io_context& loop, io::Machine& machine,
                               peer::Endpoint endpoint, std::shared_ptr<spdlog::logger> log)
    : QuellBoxClient(loop, log,
                     [&loop, &machine, endpoint = std::move(endpoint),
                      log](LinkCallbacks callbacks) -> std::unique_ptr<Link> {
                       return std::make_unique<WebSocketLink>(loop, endpoint, std::move(callbacks),
                                                              log, LinkLimits{}, machine);
                     }) {}

QuellBoxClient::QuellBoxClient(boost::asio::io_context& loop, std::shared_ptr<spdlog::logger> log,
                               LinkFactory make_link)
    : loop_(loop),
      log_(std::move(log)),
      make_link_(std::move(make_link)),
      reconnection_interval_(quellbox::PLUGIN_WEBSOCKET_RECONNECTION) {}

void QuellBoxClient::set_handlers(QBHandlers handlers) {
  handlers_ = std::move(handlers);
}

void QuellBoxClient::qb_open_websocket() {
  // A second open would replace a link still in use, and closed_ is never cleared, so a closed
  // client stays closed.
  if (closed_ || link_) return;
  link_ = make_link_({
      .on_open = [this] { link_opened(); },
      .on_message = [this](std::string_view frame) { link_message(frame); },
      .on_close = [this](int code, std::string_view reason) { link_closed(code, reason); },
      .reconnect_interval = [this] { return reconnection_interval(); },
      .on_attempt_failed =
          [this](std::string_view reason) {
            if (handlers_.on_attempt_failed) handlers_.on_attempt_failed(reason);
          },
  });
  // Started only after link_ is assigned, because link_opened() sends through link_ and would
  // throw NotConnected if it were still null.
  link_->start();
}

bool QuellBoxClient::qb_websocket_is_open() const {
  return link_ && link_->connected();
}

bool QuellBoxClient::link_active() const {
  return link_ && !closed_;
}

bool QuellBoxClient::set_reconnection_interval(std::chrono::duration<double> interval) {
  if (interval == reconnection_interval_) return false;
  // Stored before the link is told, since the link reads the interval back through its
  // reconnect_interval callback and would otherwise get the old one.
  reconnection_interval_ = interval;
  if (link_) link_->reconnect_interval_changed();
  return true;
}

std::chrono::duration<double> QuellBoxClient::reconnection_interval() const {
  return reconnection_interval_;
}

void QuellBoxClient::reconnect_now() {
  if (link_) link_->retry_now();
}

void QuellBoxClient::qb_close_websocket(std::function<void()> closed) {
  closed_ = true;
  if (link_) return link_->close(std::move(closed));
  // With no link there is no handshake to wait for. The callback is still posted, so it never runs
  // inside the caller's own call.
  if (closed) boost::asio::post(loop_, std::move(closed));
}

// ---- The link's events -----------------------------------------------------------------------

// QuellBox takes commands only from a client that has identified itself, and answers the list
// request with the custom actions the button offers: both go out before the plugin's own
// sends (a mute that push-to-talk owes).
void QuellBoxClient::link_opened() {
  log_->info("QuellBox websocket opened");
  qb_websocket_identify();
  qb_websocket_request_custom_actions();
  if (handlers_.on_open) handlers_.on_open();
}

void QuellBoxClient::link_message(std::string_view frame) {
  log_->debug("QuellBox websocket message: {}", frame);
  std::visit(
      [this](const auto& inbound) {
        using T = std::decay_t<decltype(inbound)>;
        if constexpr (std::is_same_v<T, StatusUpdate>) {
          if (handlers_.on_status_update) handlers_.on_status_update(inbound);
        } else if constexpr (std::is_same_v<T, CustomActions>) {
          if (handlers_.on_custom_actions) handlers_.on_custom_actions(inbound);
        } else if (!inbound.reason.empty()) {
          // An Ignored with an empty reason falls through without a line here; the frame itself
          // was logged above.
          log_->debug("Ignoring QuellBox message: {}", inbound.reason);
        }
      },
      qb_wire::parse(frame));
}

void QuellBoxClient::link_closed(int close_status_code, std::string_view close_msg) {
  log_->info("QuellBox websocket closed.");
  // Cleared before the handler runs, so one that throws cannot leave it set and keep the next
  // connection from identifying.
  identified_ = false;  // the next connection identifies again
  if (handlers_.on_close) handlers_.on_close(close_status_code, close_msg);
}

// ---- Sends -----------------------------------------------------------------------------------

std::uint64_t QuellBoxClient::send(std::string message) {
  // Covers just the client that was never opened. Between connections link_ is set, and the
  // refusal comes from the link's own send().
  if (!link_) throw peer::NotConnected(NOT_CONNECTED);
  return link_->send(std::move(message));
}

std::uint64_t QuellBoxClient::send_logged(std::string_view action, std::string message) {
  // Logged before the send, so the line appears also for a frame that is then refused with an
  // exception.
  log_->debug("QuellBox sending websocket action: {}, message: {}", action, message);
  return send(std::move(message));
}

void QuellBoxClient::qb_websocket_identify() {
  if (identified_) return;
  log_->debug("QuellBox sending websocket action: {}", quellbox::IDENTIFY_COMMAND);
  send(qb_wire::command(quellbox::IDENTIFY_COMMAND));
  // Set after send() returns: if it throws, the flag stays false and a later call tries again.
  identified_ = true;
}

void QuellBoxClient::qb_websocket_send_action(std::string_view action, std::string_view state) {
  send_logged(action, qb_wire::command(action, state));
}

void QuellBoxClient::qb_websocket_request_custom_actions() {
  log_->debug("QuellBox requesting custom actions list");
  send(qb_wire::command(quellbox::LIST_CUSTOM_ACTIONS));
}

std::uint64_t QuellBoxClient::send_toggle(std::string_view command, std::string_view state) {
  return send_logged(command, qb_wire::command(command, state));
}

void QuellBoxClient::send_custom_action(std::string_view name) {
  send_logged(quellbox::CUSTOM_ACTION_COMMAND, qb_wire::custom_action(name));
}

void QuellBoxClient::send_command(std::string_view command) {
  qb_websocket_send_action(command);
}

}  // namespace net
