// The WebSocket client link to QuellBox: connect, deliver messages, and reconnect after every
// failure or loss until the plugin closes it. Boost.Beast stays behind this header.
//
// Threads: the loop's only. Every step of the link (connect, handshake, reads, the reconnection
// wait) and every callback runs on the io_context it is given, and every method is called on
// the thread that runs it. Destroy it there too, or once the loop has stopped running.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/fwd.h>

#include "tables/limits.hpp"
#include "tables/peer.hpp"

namespace boost::asio {
class io_context;
}
namespace io {
class Machine;
}

namespace net {

// What a send while the link has no open connection throws, as peer::NotConnected.
inline constexpr char NOT_CONNECTED[] = "QuellBox websocket is not connected";

// The endpoint as users write it, for the log and the notifications: ws://localhost:3492/
std::string address(const peer::Endpoint& endpoint);

// All of them run on the loop, one at a time. An exception one of the callbacks throws is logged
// and does not end the link.
struct LinkCallbacks {
  std::function<void()> on_open;
  std::function<void(std::string_view message)> on_message;
  std::function<void(int close_status_code, std::string_view close_msg)> on_close;
  // How long to wait after a failed attempt or a lost connection: asked at the start of every
  // wait, and again after reconnect_interval_changed(). The link's owner holds the interval; it
  // is positive and at most limits::MAX_RECONNECTION_INTERVAL (the setting's). None: no wait.
  std::function<std::chrono::duration<double>()> reconnect_interval = {};
  // An attempt to connect failed; `reason` is the system's, in UTF-8.
  std::function<void(std::string_view reason)> on_attempt_failed = {};
};

// The plugin's, from tables/limits.hpp; tests set smaller ones.
struct LinkLimits {
  std::chrono::milliseconds attempt_timeout = limits::QB_ATTEMPT_TIMEOUT;  // connect + handshake
  std::size_t max_message_bytes = limits::QB_MAX_MESSAGE_BYTES;  // larger: the connection ends
  std::size_t max_queued_bytes = limits::QB_MAX_QUEUED_BYTES;    // waiting for the socket
};

// What the QuellBox client needs of a link: WebSocketLink in a run, a fake in the client's part
// tests. The calls are WebSocketLink's, below.
class Link {
 public:
  virtual ~Link() = default;
  virtual void start() = 0;
  virtual void reconnect_interval_changed() = 0;
  virtual void retry_now() = 0;
  virtual std::uint64_t send(std::string text) = 0;
  virtual bool connected() const noexcept = 0;
  virtual std::size_t queued_bytes() const noexcept = 0;
  virtual std::uint64_t unwritten_from() const noexcept = 0;
  virtual void close(std::function<void()> closed) = 0;
};

class WebSocketLink final : public Link {
 public:
  // Every wait (the reconnection's, the attempt's, the closing handshakes') runs on the
  // machine's clock, every attempt through its connector.
  WebSocketLink(boost::asio::io_context& loop, peer::Endpoint endpoint, LinkCallbacks callbacks,
                std::shared_ptr<spdlog::logger> log, LinkLimits limits, io::Machine& machine);
  // Drops the connection without a closing handshake; close() first for one.
  ~WebSocketLink() override;
  WebSocketLink(const WebSocketLink&) = delete;
  WebSocketLink& operator=(const WebSocketLink&) = delete;

  // Begins attempt -> open -> messages -> close, waiting the reconnection interval after every
  // failed attempt or lost connection, until close(). Returns at once; does nothing after the
  // first call or after close().
  void start() override;

  // The owner's reconnection interval has changed: the wait in progress ends at its start plus
  // the new interval (at once if that time has passed).
  void reconnect_interval_changed() override;

  // While the link waits to try again, it tries at once; during an attempt or while connected it
  // does nothing but say so at debug level.
  void retry_now() override;

  // Puts one text frame out, or queues what the socket does not take; frames never interleave
  // (Beast's pongs and close frame included) and go out in the order of the calls. Throws
  // peer::NotConnected when no connection is open or the socket fails the write (the loss is
  // reported through the loop), std::runtime_error when the queue would pass
  // LinkLimits::max_queued_bytes. Returns the frame's ticket: the link numbers every frame it
  // takes, 1, 2, ..., across its connections.
  std::uint64_t send(std::string text) override;

  bool connected() const noexcept override;
  // Text bytes waiting for the socket on the open connection.
  std::size_t queued_bytes() const noexcept override;
  // The first ticket the connection that ended last did not put wholly on its socket: the
  // frames before it went out, the frames from it on were lost with the connection (0 before
  // any connection has ended).
  std::uint64_t unwritten_from() const noexcept override;

  // Ends the link for good: an open connection with its closing handshake (within
  // limits::QB_CLOSE_GRACE), a wait or an attempt at once. `closed`, if any, runs on the loop once
  // it is done (also when called again later, or before start()). on_close is not delivered for
  // this ending.
  void close(std::function<void()> closed = {}) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace net
