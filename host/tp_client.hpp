// The Touch Portal side of the plugin: one TCP connection to Touch Portal's plugin socket,
// newline-terminated JSON in both directions. The plugin logic sees named events and a few
// update calls; no socket, buffer or error code leaves this layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/fwd.h>
#include <nlohmann/json_fwd.hpp>

#include "host/tp_events.hpp"

namespace host {

struct Endpoint {
  std::string host = "127.0.0.1";
  std::uint16_t port = 12136;
};

using EventHandler = std::function<void(const nlohmann::json& data)>;

// An update call made while there is no connection to Touch Portal.
struct NotConnected : std::runtime_error {
  NotConnected() : std::runtime_error("not connected to Touch Portal") {}
};

// Thrown by connect() when a signal ended the connection.
struct Interrupted : std::runtime_error {
  enum class By {
    keyboard,     // Ctrl-C (SIGINT), on Windows also Ctrl-Break (SIGBREAK)
    termination,  // SIGTERM, on Windows also closing the console, logging off, shutting down
  };
  explicit Interrupted(By what_by) : std::runtime_error("interrupted"), by(what_by) {}
  By by;
};

class TPClient {
 public:
  // `log` is the client's own logger; its level is set with set_log_level().
  TPClient(std::string plugin_id, Endpoint endpoint, std::shared_ptr<spdlog::logger> log);
  ~TPClient();  // disconnects, then waits for the running handlers
  TPClient(const TPClient&) = delete;
  TPClient& operator=(const TPClient&) = delete;

  // Events parsed and waiting for a worker thread: above kBacklogHigh the connection stops
  // handing lines over (and soon stops reading), at kBacklogLow it goes on. A parsed event
  // holds about 750 bytes, its line on the wire a tenth of that.
  static constexpr std::size_t kBacklogHigh = 256;
  static constexpr std::size_t kBacklogLow = 64;

  // Register before connect(); one handler per event.
  void on(TPEvent event, EventHandler handler);
  // spdlog's level names in any case: "DEBUG", "INFO", "WARNING" (or "WARN"), "ERROR", also
  // "TRACE", "CRITICAL". Throws std::invalid_argument for any other name.
  void set_log_level(std::string_view level);

  // Connects, pairs and delivers events to the handlers on worker threads. Returns when the
  // connection ends (disconnect(), or Touch Portal closed it). Throws std::runtime_error when
  // Touch Portal can't be reached or the connection fails, Interrupted on Ctrl-C/SIGTERM.
  // From its start on, SIGPIPE is ignored process-wide (where there is one): a log line
  // written to a pipe whose reader went away must not end the program.
  void connect();
  // Ends the connection; safe to call from any thread, repeatedly and concurrently.
  void disconnect() noexcept;

  // Update calls: safe from any thread, each message goes out whole and in call order.
  // They throw NotConnected when there is no connection.
  // Only changes go on the wire: a state or setting update whose value is the one last sent
  // for that id or name on this pairing sends nothing (state_update_many drops just those
  // states). A new connection starts with nothing sent. Choice updates always go out.
  void state_update(std::string_view id, std::string_view value);
  void state_update_many(const std::vector<std::pair<std::string, std::string>>& states);
  void setting_update(std::string_view name, std::string_view value);
  void choice_update(std::string_view id, const std::vector<std::string>& values);

  // What has been received and not yet handed to a handler, for diagnostics and tests. Above
  // kBacklogHigh events waiting for a worker thread the connection stops parsing (lines wait as
  // bytes) and, with protocol::kMaxLineBytes of them (host/tp_protocol.hpp), stops reading; it
  // goes on when kBacklogLow events are left.
  struct Backlog {
    std::size_t events = 0;  // parsed, waiting for a worker thread
    std::size_t bytes = 0;   // received, not yet parsed
  };
  Backlog backlog() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace host
