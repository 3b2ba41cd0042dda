#include "plugin/quellbox_link.hpp"

#include <utility>

#include <spdlog/spdlog.h>

#include "net/quellbox_protocol.hpp"
#include "tables/ids.hpp"

namespace quellbox {

namespace qb = net::quellbox;

QuellBoxLink::QuellBoxLink(net::Endpoint endpoint, net::LinkCallbacks callbacks,
                           std::shared_ptr<spdlog::logger> log)
    : endpoint_(std::move(endpoint)),
      callbacks_(std::move(callbacks)),
      log_(std::move(log)),
      reconnection_interval_(PLUGIN_WEBSOCKET_RECONNECTION) {
  callbacks_.reconnect_interval = [this] { return qb_reconnection_interval(); };
}

void QuellBoxLink::qb_open_websocket() {
  std::shared_ptr<net::WebSocketLink> link;
  {
    std::lock_guard lock(lock_);
    if (closed_ || running_) return;
    link = std::make_shared<net::WebSocketLink>(endpoint_, callbacks_, log_);
    link_ = link;
    running_ = true;
  }
  struct RunEnds {
    QuellBoxLink& holder;
    ~RunEnds() {
      std::lock_guard lock(holder.lock_);
      holder.running_ = false;
    }
  } run_ends{*this};
  link->run();
}

bool QuellBoxLink::qb_websocket_is_open() const {
  std::lock_guard lock(lock_);
  return link_ && link_->connected();
}

bool QuellBoxLink::qb_set_reconnection_interval(std::chrono::duration<double> interval) {
  std::lock_guard lock(lock_);
  if (interval == reconnection_interval_) return false;
  reconnection_interval_ = interval;
  if (link_) link_->reconnect_interval_changed();
  return true;
}

std::chrono::duration<double> QuellBoxLink::qb_reconnection_interval() const {
  std::lock_guard lock(lock_);
  return reconnection_interval_;
}

void QuellBoxLink::qb_reconnect_now() noexcept {
  std::shared_ptr<net::WebSocketLink> link;
  {
    std::lock_guard lock(lock_);
    link = link_;
  }
  if (link) link->retry_now();
}

bool QuellBoxLink::qb_link_active() const {
  std::lock_guard lock(lock_);
  return running_;
}

void QuellBoxLink::qb_close_websocket() noexcept {
  std::shared_ptr<net::WebSocketLink> link;
  {
    std::lock_guard lock(lock_);
    closed_ = true;
    link = link_;
  }
  if (link) link->close();
}

void QuellBoxLink::qb_send(const std::string& message) {
  std::shared_ptr<net::WebSocketLink> link;
  {
    std::lock_guard lock(lock_);
    link = link_;
  }
  if (!link) throw net::NotConnected();
  link->send(message);
}

void QuellBoxLink::qb_websocket_identify() {
  if (identified_) return;
  log_->debug("QuellBox sending websocket action: {}", IDENTIFY_COMMAND);
  qb_send(qb::command(IDENTIFY_COMMAND));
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
