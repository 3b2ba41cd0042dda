// The QuellBox link as the plugin holds it: the WebSocketLink once opened, whether the plugin
// has closed it for good, the reconnection interval it waits (held here alone), and the
// commands the plugin sends on it.
//
// Threads: the plugin's loop only, like the link itself.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/fwd.h>

#include "net/timers.hpp"
#include "net/ws_link.hpp"
#include "plugin/outputs.hpp"

namespace quellbox {

class QuellBoxLink final : public QuellBoxOut {
 public:
  // `callbacks` are given to the link this holder opens, with the interval held here.
  QuellBoxLink(boost::asio::io_context& loop, net::Timers& timers, net::Endpoint endpoint,
               net::LinkCallbacks callbacks, std::shared_ptr<spdlog::logger> log);

  // Starts connecting, and reconnecting after the reconnection interval, until
  // qb_close_websocket(); returns at once. Does nothing once opened or closed.
  void qb_open_websocket();
  // A connection is open.
  bool qb_websocket_is_open() const;
  // The reconnection interval (PLUGIN_WEBSOCKET_RECONNECTION until set): the link's wait in
  // progress and every later one take it. True when it changed.
  bool qb_set_reconnection_interval(std::chrono::duration<double> interval);
  std::chrono::duration<double> qb_reconnection_interval() const;
  // While the link waits to try again, it tries at once (WebSocketLink::retry_now).
  void qb_reconnect_now();
  // The link has been opened and not closed: connected, connecting or waiting.
  bool qb_link_active() const;
  // Ends the connection for good, also during a wait; `closed`, if any, runs on the loop once
  // the closing handshake is over (within limits::QB_CLOSE_GRACE). Safe to repeat.
  void qb_close_websocket(std::function<void()> closed = {});

  // The sends throw net::NotConnected while no connection is open.
  // Identifies the plugin once per connection.
  void qb_websocket_identify();
  void qb_websocket_send_action(std::string_view action, std::string_view state = {}) override;
  void qb_websocket_request_custom_actions();
  // The connection has ended: the next one identifies again.
  void qb_websocket_closed();

 private:
  void qb_send(const std::string& message);

  boost::asio::io_context& loop_;
  net::Timers& timers_;
  const net::Endpoint endpoint_;
  net::LinkCallbacks callbacks_;
  std::shared_ptr<spdlog::logger> log_;

  std::unique_ptr<net::WebSocketLink> link_;  // once opened
  bool closed_ = false;                       // closed for good
  std::chrono::duration<double> reconnection_interval_;
  bool identified_ = false;
};

}  // namespace quellbox
