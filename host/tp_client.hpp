// The Touch Portal side of the plugin: one TCP connection to Touch Portal's plugin socket,
// newline-terminated JSON in both directions. The plugin logic sees named events and a few
// update calls; no socket, buffer or error code leaves this layer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/fwd.h>

#include "host/tp_common.hpp"
#include "host/tp_events.hpp"

namespace host {

class TPClient {
 public:
  // `log` is the client's own logger; its level is set with set_log_level().
  TPClient(std::string plugin_id, Endpoint endpoint, std::shared_ptr<spdlog::logger> log);
  ~TPClient();  // disconnects, then waits for the running handlers
  TPClient(const TPClient&) = delete;
  TPClient& operator=(const TPClient&) = delete;

  // Events parsed and waiting for a worker thread: above BACKLOG_HIGH the connection stops
  // handing lines over (and soon stops reading), at BACKLOG_LOW it goes on. A parsed event
  // holds about 750 bytes, its line on the wire a tenth of that. The marks are low because
  // the queue only has to cover the time a worker takes to reach the next task; what waits
  // beyond it waits as bytes, or in TCP.
  static constexpr std::size_t BACKLOG_HIGH = 64;
  static constexpr std::size_t BACKLOG_LOW = 16;

  // The plugin's handlers; set them before connect(). Each event's handler runs on a worker
  // thread, several at once, started in arrival order; an exception one throws is logged and
  // ends only that handler.
  void set_handlers(TPHandlers handlers);
  // spdlog's level names in any case: "DEBUG", "INFO", "WARNING" (or "WARN"), "ERROR", also
  // "TRACE", "CRITICAL". Throws std::invalid_argument for any other name.
  void set_log_level(std::string_view level);

  // Connects, pairs and delivers events to the handlers on worker threads. Returns when the
  // connection ends (disconnect(), or Touch Portal closed it). Throws std::runtime_error when
  // Touch Portal can't be reached or the connection fails, Interrupted on Ctrl-C/SIGTERM.
  void connect();
  // Ends the connection; safe to call from any thread, repeatedly and concurrently.
  void disconnect() noexcept;

  // Update calls: safe from any thread, each message goes out whole and in call order.
  // They throw NotConnected when there is no connection.
  // Only changes go on the wire: a state or setting update whose value is the one last sent
  // for that id or name on this pairing sends nothing (state_update_many drops just those
  // states). A new connection starts with nothing sent. Choice updates and notifications
  // always go out.
  void state_update(std::string_view id, std::string_view value);
  void state_update_many(const std::vector<std::pair<std::string, std::string>>& states);
  void setting_update(std::string_view name, std::string_view value);
  void choice_update(std::string_view id, const std::vector<std::string>& values);
  // An entry in Touch Portal's notification centre, one per `id`; a click on one of its options
  // comes back as onNotificationOptionClicked. Touch Portal wants at least one option.
  void show_notification(std::string_view id, std::string_view title, std::string_view message,
                         const std::vector<NotificationOption>& options);

  // What has been received and not yet handed to a handler, for diagnostics and tests. Above
  // BACKLOG_HIGH events waiting for a worker thread the connection stops parsing (lines wait as
  // bytes) and, with 64 KiB of them (host/tp_connection.cpp), stops reading; it goes on when
  // BACKLOG_LOW events are left. A line may still be up to protocol::MAX_LINE_BYTES long.
  struct Backlog {
    std::size_t events = 0;  // parsed, waiting for a worker thread
    std::size_t bytes = 0;   // received, not yet parsed
    bool paused = false;     // no line is handed over: over BACKLOG_HIGH, not yet at BACKLOG_LOW
    bool reading = true;     // false while paused with the 64 KiB held
  };
  Backlog backlog() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace host
