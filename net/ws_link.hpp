// The WebSocket client link to QuellBox: connect, deliver messages, and reconnect after every
// failure or loss until the plugin closes it. Boost.Beast stays behind this header.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <spdlog/fwd.h>

namespace net {

struct Endpoint {
  std::string host = "localhost";
  std::uint16_t port = 3492;
  std::string path = "/";
};

// A send while the link has no open connection.
struct NotConnected : std::runtime_error {
  NotConnected() : std::runtime_error("QuellBox websocket is not connected") {}
};

// The endpoint as users write it, for the log and the notifications: ws://localhost:3492/
std::string address(const Endpoint& endpoint);

// All of them run on the thread inside WebSocketLink::run(). An exception one of the callbacks
// throws is logged and does not end the link.
struct LinkCallbacks {
  std::function<void()> on_open;
  std::function<void(std::string_view message)> on_message;
  std::function<void(int close_status_code, std::string_view close_msg)> on_close;
  // How long to wait after a failed attempt or a lost connection: asked at the start of every
  // wait, and again after reconnect_interval_changed(). The link's owner holds the interval; it
  // is positive and at most a day (the setting's limit). None: no wait.
  std::function<std::chrono::duration<double>()> reconnect_interval = {};
  // An attempt to connect failed; `reason` is the system's, in UTF-8.
  std::function<void(std::string_view reason)> on_attempt_failed = {};
};

struct LinkLimits {
  std::chrono::milliseconds attempt_timeout{5000};  // TCP connect plus handshake
  std::size_t max_message_bytes = 1 << 20;          // a larger inbound message ends the connection
  std::size_t max_queued_bytes = 1 << 20;           // outbound bytes waiting for the socket
};

class WebSocketLink {
 public:
  WebSocketLink(Endpoint endpoint, LinkCallbacks callbacks, std::shared_ptr<spdlog::logger> log,
                LinkLimits limits = {});
  ~WebSocketLink();
  WebSocketLink(const WebSocketLink&) = delete;
  WebSocketLink& operator=(const WebSocketLink&) = delete;

  // Runs attempt -> open -> messages -> close, waiting the reconnection interval after every
  // failed attempt or lost connection, until close(). Blocks the calling thread; call once.
  void run();

  // The owner's reconnection interval has changed: the wait in progress ends at its start plus
  // the new interval (at once if that time has passed). Safe from any thread, also before and
  // while run() goes.
  void reconnect_interval_changed() noexcept;

  // While the link waits to try again, it tries at once; during an attempt or while connected it
  // does nothing but say so at debug level. Safe from any thread.
  void retry_now() noexcept;

  // Puts one text frame out on the calling thread, or queues what the socket does not take.
  // Safe from any thread; frames never interleave and go out in the order of the calls.
  // Throws NotConnected when no connection is open, std::runtime_error when the queue would
  // pass LinkLimits::max_queued_bytes.
  void send(std::string text);

  bool connected() const noexcept;

  // Ends the connection and run(), also during a wait or an attempt; before run() it makes
  // run() return at once. Safe from any thread, repeatedly and concurrently. on_close is not
  // delivered for a connection the plugin closes.
  void close() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace net
