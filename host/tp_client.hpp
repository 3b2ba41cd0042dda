// The Touch Portal side of the plugin: one TCP connection to Touch Portal's plugin socket,
// newline-terminated JSON in both directions. The plugin logic sees named events and a few
// update calls; no socket, buffer or error code leaves this layer.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/fwd.h>

#include "host/tp_common.hpp"
#include "host/tp_events.hpp"

namespace boost::asio {
class io_context;
}
namespace io {
class Machine;
}

namespace host {

// Threads: the connection lives on `loop`, the plugin's one event loop, which another thread
// runs; the client never stops it. connect() is called from a thread other than the loop's and
// blocks it; disconnect() comes from any thread; the handlers run on the loop's thread, and the
// update calls are made there (from the handlers, or from anything else the loop runs).
class TPClient {
 public:
  // `log` is the client's own logger; its level is set with set_log_level(). `loop` and
  // `machine` (the clock, the connector and the signals it runs on) outlive the client.
  TPClient(boost::asio::io_context& loop, io::Machine& machine, std::string plugin_id,
           peer::Endpoint endpoint, std::shared_ptr<spdlog::logger> log);
  ~TPClient();  // disconnects, then waits for connect() to return
  TPClient(const TPClient&) = delete;
  TPClient& operator=(const TPClient&) = delete;

  // The plugin's handlers; set them before connect(). They run on the loop's thread, inline,
  // one after another in arrival order, so none may wait: a handler that takes long holds back
  // every event behind it (and the rest of the loop). An exception one throws is logged and
  // ends only that handler.
  void set_handlers(TPHandlers handlers);
  // spdlog's level names in any case: "DEBUG", "INFO", "WARNING" (or "WARN"), "ERROR", also
  // "TRACE", "CRITICAL". Throws std::invalid_argument for any other name.
  void set_log_level(std::string_view level);

  // Connects and pairs on the loop, which delivers the events to the handlers, and blocks the
  // calling thread until the connection has ended. Returns on a close (disconnect(), or Touch
  // Portal closed it), at once if disconnect() came first. Throws std::runtime_error when
  // Touch Portal can't be reached or the connection fails, Interrupted on Ctrl-C/SIGTERM, and
  // std::logic_error on the loop's thread or while another connect() runs.
  void connect();
  // connect() for a caller that runs the loop itself (the simulator), called on the loop's
  // thread: returns at once, and `ended` runs on the loop once the connection has ended, with
  // what connect() would have thrown (null after a close).
  void start(std::function<void(std::exception_ptr failure)> ended);
  // Ends the connection: what is queued is flushed within limits::TP_FLUSH_DEADLINE, then the
  // socket is closed. From any thread, repeatedly; on the loop's thread the connection takes no
  // more updates from the moment it returns.
  void disconnect() noexcept;

  // Update calls, on the loop's thread; each message goes out whole and in call order.
  // They throw peer::NotConnected when there is no connection.
  // Only changes go on the wire: a state or setting update whose value is the one last sent
  // for that id or name on this pairing sends nothing (state_update_many drops just those
  // states). A new connection starts with nothing sent. Choice updates and notifications
  // always go out. When Touch Portal stops reading, at most 8 MiB wait to be sent: past that
  // a call throws std::runtime_error and sends nothing.
  void state_update(std::string_view id, std::string_view value);
  void state_update_many(const std::vector<std::pair<std::string, std::string>>& states);
  void setting_update(std::string_view name, std::string_view value);
  void choice_update(std::string_view id, const std::vector<std::string>& values);
  // An entry in Touch Portal's notification centre, one per `id`; a click on one of its options
  // comes back as onNotificationOptionClicked. Touch Portal wants at least one option.
  void show_notification(std::string_view id, std::string_view title, std::string_view message,
                         const std::vector<NotificationOption>& options);

  // What has been received and not yet handed to a handler, for diagnostics and tests; from
  // any thread. The lines of one read are handled before the next read, so this is the start
  // of a line still arriving (up to protocol::MAX_LINE_BYTES) or what one read brought (at
  // most 64 KiB) while its lines are being handled; a flood waits in TCP.
  struct Backlog {
    std::size_t bytes = 0;   // received, not yet handed over
    std::size_t unsent = 0;  // accepted for sending, not yet taken by the socket
  };
  Backlog backlog() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared with what the loop runs for it
};

}  // namespace host
