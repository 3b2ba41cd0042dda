// QuellBox's side of the link: a WebSocket server on loopback that takes any number of
// clients, hands their text frames over and sends frames to them. It can stop listening and
// start again on the same port, as QuellBox does when it quits and is started again.
// Boost.Beast stays behind this header.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "event_loop.hpp"

namespace quellbox_sim {

// All run on the event loop's thread. Clients are numbered from 1 in order of connection.
struct WsCallbacks {
  std::function<void(int client, const std::string& peer, const std::string& target)> on_open;
  std::function<void(int client, std::string text)> on_text;
  std::function<void(int client, std::size_t bytes)> on_binary;
  std::function<void(int client, const std::string& reason)> on_close;
  std::function<void(const std::string& peer, const std::string& problem)> on_handshake_failed;
  // After every start and stop of listening: whether it listens now, and why not if it failed.
  std::function<void(bool listening, const std::string& problem)> on_listening;
};

class WsServer {
 public:
  // Listens at once; throws std::runtime_error when the address cannot be used.
  WsServer(sims::EventLoop& loop, const std::string& host, unsigned short port,
           WsCallbacks callbacks, std::size_t max_message_bytes);
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  unsigned short port() const;  // fixed at construction; a restart listens on it again

  // All safe from any thread; they take effect on the event loop's thread, in call order.
  void send(int client, std::string text);
  void broadcast(std::string text);
  void drop_clients();  // TCP closed without a close frame, as when QuellBox crashes
  void close_clients(unsigned short code, std::string reason);  // a WebSocket close handshake
  void stop_listening();   // closes the port and drops every client
  void start_listening();  // listens on the same port again

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quellbox_sim
