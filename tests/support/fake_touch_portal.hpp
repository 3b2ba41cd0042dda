// A stand-in for Touch Portal's plugin socket in tests: a TCP server on an ephemeral loopback
// port that accepts one plugin connection at a time and exchanges newline-terminated lines.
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

class FakeTouchPortal {
 public:
  FakeTouchPortal();  // listens on 127.0.0.1, port chosen by the system
  // Listens on 127.0.0.1:port; for tests that run in a network namespace of their own.
  explicit FakeTouchPortal(std::uint16_t port);
  ~FakeTouchPortal();
  FakeTouchPortal(const FakeTouchPortal&) = delete;
  FakeTouchPortal& operator=(const FakeTouchPortal&) = delete;

  std::uint16_t port() const;

  // Waits for the plugin to connect; false on timeout.
  bool wait_for_plugin(std::chrono::milliseconds timeout = 5s);
  // The next line the plugin sent, without its '\n'; nothing on timeout or end of stream.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = 5s);
  // Lines until one equals `line` (returned last, inclusive); empty on timeout.
  std::vector<std::string> read_until(std::string_view line,
                                      std::chrono::milliseconds timeout = 5s);
  // Every line received so far and not yet read, without waiting.
  std::vector<std::string> drain();
  // The next line and the lines completed by the same read from the socket (bytes that
  // arrived together); empty on timeout.
  std::vector<std::string> read_batch(std::chrono::milliseconds timeout = 5s);
  // Writes `line` plus '\n'.
  void send_line(std::string_view line);
  // Writes bytes as they are (no newline added).
  void send_raw(std::string_view bytes);
  // The pairing answer, with `settings_json` as the "settings" member (a JSON array text).
  void send_info(std::string_view settings_json = "[]");
  // Closes the plugin's connection from Touch Portal's side.
  void close_connection();
  // Waits until the plugin has closed its side (end of stream seen); false on timeout.
  bool wait_for_plugin_close(std::chrono::milliseconds timeout = 5s);
  // Drops the connection with a TCP reset, as a crashing Touch Portal would.
  void reset_connection();
  // Stops reading from the plugin (as a stalled Touch Portal would) and starts again.
  void pause_reading();
  void resume_reading();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
