// The QuellBox side of the plugin: one client that owns the WebSocket link to QuellBox, its
// rules (the plugin identifies once per connection and asks for the custom actions on every
// open; the reconnection interval, held here alone) and the text on the wire. The plugin sees
// typed events (quellbox_events.hpp) and a few typed sends; no frame leaves this layer.
//
// Threads: the plugin's loop only. The link's steps and every handler run on `loop`, and every
// method is called on the thread that runs it. Destroy it there too, or once the loop has
// stopped running.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/fwd.h>

#include "net/quellbox_events.hpp"
#include "net/ws_link.hpp"
#include "tables/peer.hpp"

namespace net {

class QuellBoxClient {
 public:
  // Builds the link the client opens, with the client's callbacks: a WebSocketLink to the
  // endpoint in a run, a fake in the part tests.
  using LinkFactory = std::function<std::unique_ptr<Link>(LinkCallbacks)>;

  QuellBoxClient(boost::asio::io_context& loop, io::Machine& machine, peer::Endpoint endpoint,
                 std::shared_ptr<spdlog::logger> log);
  QuellBoxClient(boost::asio::io_context& loop, std::shared_ptr<spdlog::logger> log,
                 LinkFactory make_link);
  QuellBoxClient(const QuellBoxClient&) = delete;
  QuellBoxClient& operator=(const QuellBoxClient&) = delete;

  // The plugin's handlers; set them before qb_open_websocket().
  void set_handlers(QBHandlers handlers);

  // Starts connecting, and reconnecting after the reconnection interval, until
  // qb_close_websocket(); returns at once. Does nothing once opened or closed.
  void qb_open_websocket();
  // A connection is open.
  bool qb_websocket_is_open() const;
  // The link has been opened and not closed: connected, connecting or waiting.
  bool link_active() const;
  // The reconnection interval (PLUGIN_WEBSOCKET_RECONNECTION until set): the link's wait in
  // progress and every later one take it. True when it changed.
  bool set_reconnection_interval(std::chrono::duration<double> interval);
  std::chrono::duration<double> reconnection_interval() const;
  // Text bytes waiting for the socket (LinkLimits::max_queued_bytes at most).
  std::size_t queued_bytes() const { return link_ ? link_->queued_bytes() : 0; }
  // The first ticket the connection that ended last did not write (WebSocketLink's).
  std::uint64_t unwritten_from() const { return link_ ? link_->unwritten_from() : 0; }
  // While the link waits to try again, it tries at once (WebSocketLink::retry_now).
  void reconnect_now();
  // Ends the connection for good, also during a wait; `closed`, if any, runs on the loop once
  // the closing handshake is over (within its 100 ms grace). Safe to repeat.
  void qb_close_websocket(std::function<void()> closed = {});

  // The sends throw peer::NotConnected while no connection is open; each is one text frame.
  // Identifies the plugin, once per connection.
  void qb_websocket_identify();
  // A command, with "state" when `state` is not empty.
  void qb_websocket_send_action(std::string_view action, std::string_view state = {});
  void qb_websocket_request_custom_actions();
  // A toggle's command with its state: "toggle", "on" or "off". Returns the frame's ticket
  // (WebSocketLink::send).
  std::uint64_t send_toggle(std::string_view command, std::string_view state);
  // A custom action by its name.
  void send_custom_action(std::string_view name);
  // A command that carries nothing more (leave the meeting, a reaction).
  void send_command(std::string_view command);

 private:
  // The link's callbacks.
  void link_opened();
  void link_message(std::string_view frame);
  void link_closed(int close_status_code, std::string_view close_msg);

  std::uint64_t send_logged(std::string_view action, std::string message);
  std::uint64_t send(std::string message);

  boost::asio::io_context& loop_;
  std::shared_ptr<spdlog::logger> log_;
  LinkFactory make_link_;
  QBHandlers handlers_;

  std::unique_ptr<Link> link_;  // once opened
  bool closed_ = false;         // closed for good
  std::chrono::duration<double> reconnection_interval_;
  bool identified_ = false;  // on the connection open now
};

}  // namespace net
