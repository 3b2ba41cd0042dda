/*
 * Holds one WebSocketLink, created by the first open, and hands it the commands that qb::command
 * builds. The link object stays in place after a close, so link_ and closed_ are read together to
 * tell whether it is still in use. The end of each connection must be reported through
 * qb_websocket_closed(), or the next one would go unidentified.
 */
#include "plugin/quellbox_link.hpp"

#include <utility>

#include <spdlog/spdlog.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "net/quellbox_protocol.hpp"
#include "tables/ids.hpp"

namespace quellbox {

namespace qb = net::quellbox;

QuellBoxLink::QuellBoxLink(boost::asio::io_context& loop, net::Timers& timers,
                           net::Endpoint endpoint, net::LinkCallbacks callbacks,
                           std::shared_ptr<spdlog::logger> log)
    : loop_(loop),
      timers_(timers),
      endpoint_(std::move(endpoint)),
      callbacks_(std::move(callbacks)),
      log_(std::move(log)),
      reconnection_interval_(PLUGIN_WEBSOCKET_RECONNECTION) {
  // Set before any link exists, as the link is given these callbacks when it is created.
  callbacks_.reconnect_interval = [this] { return qb_reconnection_interval(); };
}

void QuellBoxLink::qb_open_websocket() {
  // closed_ is never cleared, so an open after a close does nothing.
  if (closed_ || link_) return;
  link_ = std::make_unique<net::WebSocketLink>(loop_, endpoint_, callbacks_, log_,
                                               net::LinkLimits{}, timers_);
  link_->start();
}

bool QuellBoxLink::qb_websocket_is_open() const {
  return link_ && link_->connected();
}

bool QuellBoxLink::qb_set_reconnection_interval(std::chrono::duration<double> interval) {
  if (interval == reconnection_interval_) return false;
  reconnection_interval_ = interval;
  // The new interval is stored first, because the link reads it back through the callback.
  if (link_) link_->reconnect_interval_changed();
  return true;
}

std::chrono::duration<double> QuellBoxLink::qb_reconnection_interval() const {
  return reconnection_interval_;
}

void QuellBoxLink::qb_reconnect_now() {
  if (link_) link_->retry_now();
}

bool QuellBoxLink::qb_link_active() const {
  return link_ && !closed_;
}

void QuellBoxLink::qb_close_websocket(std::function<void()> closed) {
  closed_ = true;
  if (link_) return link_->close(std::move(closed));
  // With no link to close, `closed` is posted, so it never runs inside this call.
  if (closed) boost::asio::post(loop_, std::move(closed));
}

void QuellBoxLink::qb_send(const std::string& message) {
  if (!link_) throw net::NotConnected();
  link_->send(message);
}

void QuellBoxLink::qb_websocket_identify() {
  if (identified_) return;
  log_->debug("QuellBox sending websocket action: {}", IDENTIFY_COMMAND);
  qb_send(qb::command(IDENTIFY_COMMAND));
  // Set only after the send: if that throws, a later call tries again.
  identified_ = true;
}

void QuellBoxLink::qb_websocket_send_action(std::string_view action, std::string_view state) {
  const auto message = qb::command(action, state);
  log_->debug("QuellBox sending websocket action: {}, message: {}", action, message);
  qb_send(message);
}

void QuellBoxLink::qb_websocket_request_custom_actions() {
  log_->debug("QuellBox requesting custom actions list");
  qb_send(qb::command(LIST_CUSTOM_ACTIONS));
}

void QuellBoxLink::qb_websocket_closed() {
  identified_ = false;
}

}  // namespace quellbox
