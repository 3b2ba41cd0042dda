// The QuellBox link as the plugin holds it: the current WebSocketLink (replaced by each open),
// whether a run of it is in progress, whether the plugin has closed it for good, the
// reconnection interval every link it opens waits (held here alone), and the commands the
// plugin sends on it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/fwd.h>

#include "net/ws_link.hpp"
#include "plugin/outputs.hpp"

namespace quellbox {

class QuellBoxLink final : public QuellBoxOut {
 public:
  // `callbacks` are given to every link this holder opens, with the interval held here.
  QuellBoxLink(net::Endpoint endpoint, net::LinkCallbacks callbacks,
               std::shared_ptr<spdlog::logger> log);

  // Connects and keeps reconnecting after the reconnection interval until qb_close_websocket();
  // blocks the calling thread for that time. Returns at once while another run is in progress,
  // or once the link is closed.
  void qb_open_websocket();
  // A connection is open (the link's connected flag only: reading from the link here would
  // take a message away from the link's own run).
  bool qb_websocket_is_open() const;
  // The reconnection interval (PLUGIN_WEBSOCKET_RECONNECTION until set): the running link's
  // wait in progress and every later one take it, and so does a link opened later. True when
  // it changed.
  bool qb_set_reconnection_interval(std::chrono::duration<double> interval);
  std::chrono::duration<double> qb_reconnection_interval() const;
  // While the link waits to try again, it tries at once (WebSocketLink::retry_now).
  void qb_reconnect_now() noexcept;
  // A run of qb_open_websocket is in progress: connected, connecting or waiting.
  bool qb_link_active() const;
  // Ends the connection and the run for good, also during a wait; safe to repeat, from any
  // thread.
  void qb_close_websocket() noexcept;

  // The sends throw net::NotConnected while no connection is open.
  // Identifies the plugin once per connection; call on the link's thread.
  void qb_websocket_identify();
  void qb_websocket_send_action(std::string_view action, std::string_view state = {}) override;
  void qb_websocket_request_custom_actions();
  // The connection has ended: the next one identifies again. Call on the link's thread.
  void qb_websocket_closed();

 private:
  void qb_send(const std::string& message);

  const net::Endpoint endpoint_;
  net::LinkCallbacks callbacks_;
  std::shared_ptr<spdlog::logger> log_;

  mutable std::mutex lock_;
  std::shared_ptr<net::WebSocketLink> link_;             // under lock_; the latest one opened
  bool running_ = false;                                 // under lock_: a run is in progress
  bool closed_ = false;                                  // under lock_: closed for good
  std::chrono::duration<double> reconnection_interval_;  // under lock_
  bool identified_ = false;                              // the link's thread only
};

}  // namespace quellbox
