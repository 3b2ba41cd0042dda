// A stand-in for QuellBox in tests: a WebSocket server on loopback (an ephemeral port unless
// one is given) that takes one client at a time, records the text frames it receives and sends
// frames on demand. It can be stopped and started again to play a QuellBox restart.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

using namespace std::chrono_literals;

class FakeQuellBox {
public:
  explicit FakeQuellBox(std::uint16_t port = 0);  // starts listening at once
  ~FakeQuellBox();
  FakeQuellBox(const FakeQuellBox&) = delete;
  FakeQuellBox& operator=(const FakeQuellBox&) = delete;

  std::uint16_t port() const;

  // Waits until a client has completed the WebSocket handshake; false on timeout.
  bool wait_for_client(std::chrono::milliseconds timeout = 5s);
  // Handshakes completed since construction.
  int connections() const;
  // The next text frame from the client; nothing on timeout.
  std::optional<std::string> read_frame(std::chrono::milliseconds timeout = 5s);
  // Every frame received so far and not yet read, without waiting.
  std::vector<std::string> drain();
  // Sends one text frame to the current client.
  void send_text(std::string_view text);
  // Closes the current client's connection with a close frame.
  void close_client();
  // Drops the current client's TCP connection without a close frame.
  void drop_client();
  // Waits until the current client has gone; false on timeout.
  bool wait_for_client_gone(std::chrono::milliseconds timeout = 5s);
  // Stops listening and drops any client (QuellBox quits); start() listens again on the same
  // port (QuellBox restarts).
  void stop();
  void start();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
