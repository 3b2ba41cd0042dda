// Touch Portal's side of the plugin socket: a TCP server on loopback that takes one plugin at
// a time and exchanges newline-terminated lines with it. Asio stays behind this header.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "event_loop.hpp"

namespace tp_sim {

// All run on the event loop's thread.
struct LineServerCallbacks {
  std::function<void(const std::string& peer)> on_connect;
  std::function<void(std::string line)> on_line;  // without the newline (and a trailing \r)
  std::function<void(std::size_t bytes)> on_overlong_line;
  std::function<void(const std::string& reason)> on_disconnect;
  std::function<void(const std::string& peer)> on_refused;  // while another plugin is connected
  std::function<void(const std::string& problem)> on_send_failed;
};

class LineServer {
 public:
  // Binds and listens at once; throws std::runtime_error when the address cannot be used.
  LineServer(sims::EventLoop& loop, const std::string& host, unsigned short port,
             LineServerCallbacks callbacks, std::size_t max_line_bytes);
  ~LineServer();
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  unsigned short port() const;
  // Both are safe from any thread and take effect on the event loop's thread.
  void send(std::string line);  // the newline is added here
  void drop();                  // closes the plugin's connection without a word

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tp_sim
