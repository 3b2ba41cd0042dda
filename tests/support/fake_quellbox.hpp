// A stand-in for QuellBox in tests: a WebSocket server on loopback (an ephemeral port unless
// one is given) that takes one client at a time, records the text frames it receives and sends
// frames on demand. It can be stopped and started again to play a QuellBox restart.
// It can also misbehave on purpose: each connection to come can follow a step of a script that
// leaves the handshake unanswered, or answers it and then writes bytes verbatim onto the socket
// (hand-made frames, see ws_frame.hpp) and then keeps the connection or closes it. Connections
// past the end of the script are answered and read like a well-behaved QuellBox.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

using namespace std::chrono_literals;

// What the fake does with one connection; the default is a well-behaved QuellBox.
struct Step {
  enum class Then { keep, close };  // close: a FIN after the bytes
  bool answer_handshake = true;
  std::string bytes;  // written verbatim after the handshake answer, before any reading
  Then then = Then::keep;
  // Whether this connection's frames are recorded. A connection that breaks soon after the
  // handshake may lose the plugin's first frames on the way, so those are left out.
  bool record = true;
};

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

  // Fault modes and probes for the link's own tests.
  // Sends one binary frame to the current client.
  void send_binary(std::string_view bytes);
  // While on, accepted TCP connections never get an answer to their handshake.
  void set_handshake_hang(bool on);
  // While on, clients that complete the handshake are never read from, so their close frames
  // go unanswered.
  void set_unresponsive(bool on);
  // TCP connections accepted since construction, handshake or not.
  int tcp_accepts() const;
  // Hanging-handshake connections that the client has given up on (closed).
  int abandoned_handshakes() const;
  // Waits until connections() >= n; false on timeout.
  bool wait_for_connections(int n, std::chrono::milliseconds timeout = 5s);
  // The latest handshake request as received: request line and header fields.
  std::string last_handshake_request() const;
  // The status code of the latest close frame a client sent; nothing if none yet.
  std::optional<int> last_close_code() const;

  // Scripted misbehaviour.
  // Appends steps for the connections still to come.
  void script(std::vector<Step> steps);
  // Appends one step for the next `times` connections, holding its bytes once.
  void repeat(Step step, int times);
  // Writes bytes verbatim to the current client, after its handshake.
  void send_raw(std::string bytes);
  // Drops the current client and every hanging handshake with a TCP reset.
  void drop_all();
  // Connections that have ended, from either side, handshake or not; each counts once.
  int gone() const;
  bool wait_for_gone(int n, std::chrono::milliseconds timeout = 5s);
  // Pongs the clients sent, with their payloads.
  std::vector<std::string> pongs() const;
  // For each pong, how many text frames had arrived before it (since construction).
  std::vector<std::size_t> pong_positions() const;
  // The current client stops being read: the read in progress ends with the next frame, and
  // none follows it until resume_reading(). Its socket fills once the buffers are full.
  void pause_reading();
  void resume_reading();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
