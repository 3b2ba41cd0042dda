// The plugin: the Touch Portal client and the QuellBox client, and the handlers of their events,
// wired to the status mirror, push-to-talk and the unreachable notice. Created by main() with the
// real endpoints and by tests with their own.
//
// Threads: the plugin owns one event loop, run by one thread of its own from main() on: Touch
// Portal's socket, QuellBox's WebSocket and every timer of the plugin run there, and so does
// every handler and callback below, one at a time, none of them waiting. The thread that calls
// main() only waits in Touch Portal's connect() and for the clean-up at the end.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/fwd.h>
#include <boost/asio/io_context.hpp>

#include "host/tp_client.hpp"
#include "io/machine.hpp"
#include "net/quellbox_client.hpp"
#include "plugin/outputs.hpp"
#include "plugin/push_to_talk.hpp"
#include "plugin/status_mirror.hpp"
#include "plugin/unreachable_notice.hpp"
#include "tables/ids.hpp"

namespace testing_support {
class PluginProbe;
}

namespace quellbox {

struct Options {
  peer::Endpoint touch_portal = {"127.0.0.1", 12136};
  peer::Endpoint quellbox = {"localhost", 3492, "/"};  // ws://localhost:3492/
  std::vector<spdlog::sink_ptr> log_sinks;             // main's log writer; empty: no log
  // Of every logger until the setting "Log level" says otherwise.
  spdlog::level::level_enum plugin_log_level = spdlog::level::info;
  // What the setting "Log file" shows: the log file's full path in UTF-8, or why there is none.
  std::string log_file = std::string(LOG_FILE_NONE);
  std::chrono::milliseconds unreachable_notice_after = UNREACHABLE_NOTICE_AFTER;
  // What the plugin takes from the machine (clock, connections, signals, entropy): the
  // operating system's when none is given. It outlives the plugin.
  io::Machine* machine = nullptr;
};

class QuellBoxPlugin {
 public:
  explicit QuellBoxPlugin(Options options = {});
  ~QuellBoxPlugin();
  QuellBoxPlugin(const QuellBoxPlugin&) = delete;
  QuellBoxPlugin& operator=(const QuellBoxPlugin&) = delete;

  // Runs the loop on its thread, pairs with Touch Portal and returns once the connection has
  // ended and the clean-up is done; 0, or -1 after a failure. Call once.
  int main();

  // main() for a caller that runs the loop itself (the simulator), on the thread that runs it:
  // pairs with Touch Portal and returns at once; `stopped(status)` runs on the loop once the
  // connection has ended and the clean-up is done. Call once, instead of main().
  void start(std::function<void(int status)> stopped);
  boost::asio::io_context& loop() { return loop_; }

  // What the plugin holds of both peers' bytes, each bounded (tables/limits.hpp); on the loop.
  struct Held {
    std::size_t from_touch_portal = 0;  // received, not yet handled
    std::size_t to_touch_portal = 0;    // accepted, not yet on the socket
    std::size_t to_quellbox = 0;        // text bytes waiting for the socket
  };
  Held held() const;

  // What Touch Portal's events run: the handlers below, bound to this plugin. The constructor
  // gives them to the Touch Portal client; the fuzzers call them as the loop does.
  host::TPHandlers touch_portal_handlers();
  // What QuellBox's events run: the handlers below. The constructor gives them to the QuellBox
  // client; the fuzzers run a client of their own with them.
  net::QBHandlers quellbox_handlers();

 private:
  // Touch Portal's events.
  void onStart(const host::Info& info);
  void onSettingUpdate(const host::SettingsChange& change);
  void onShutdown(const host::Close& close);
  void onAction(const host::Action& action);
  void onHoldDown(const host::Hold& hold);
  void onHoldUp(const host::Hold& hold);
  void onNotificationOptionClicked(const host::NotificationClick& click);
  void handleSettings(const host::SettingValues& settings);
  // Every logger's level, console and file alike.
  void set_log_level(spdlog::level::level_enum level);
  // "Log file" shows the file's path, unless Touch Portal holds it already.
  void tp_show_log_file(const host::SettingValues& held);

  // The QuellBox client's events.
  void ws_on_open();
  void ws_on_message(const net::StatusUpdate& status);
  void ws_on_message(const net::CustomActions& actions);
  void ws_on_close(int close_status_code, std::string_view close_msg);
  void ws_on_attempt_failed(std::string_view reason);

  // What the plugin still shows Touch Portal as it stops.
  enum class Farewell { none, show_disconnected };
  // What every ending of the run does: push-to-talk's due mute, the link's close, then the
  // Touch Portal connection's. `closed`, if any, runs on the loop once the link's closing
  // handshake is over.
  void stop(Farewell farewell, std::function<void()> closed = {});
  // Logs how Touch Portal's connection ended; the exit status.
  int connection_ended(const std::exception_ptr& failure);
  // The loop thread's body: runs the loop until no work is left.
  void run_loop();

  // Touch Portal's side of TouchPortalOut: the client's update calls.
  class ToTouchPortal final : public TouchPortalOut {
   public:
    explicit ToTouchPortal(host::TPClient& client) : client_(client) {}
    void state_update(std::string_view id, std::string_view value) override;
    void state_update_many(const std::vector<std::pair<std::string, std::string>>& states) override;
    void setting_update(std::string_view name, std::string_view value) override;
    void choice_update(std::string_view id, const std::vector<std::string>& values) override;
    void show_notification(std::string_view id, std::string_view title, std::string_view message,
                           const std::vector<host::NotificationOption>& options) override;

   private:
    host::TPClient& client_;
  };

  // QuellBox's side of QuellBoxOut: the client's typed sends.
  class ToQuellBox final : public QuellBoxOut {
   public:
    explicit ToQuellBox(net::QuellBoxClient& client) : client_(client) {}
    std::uint64_t send_toggle(std::string_view command, std::string_view state) override;
    void send_custom_action(std::string_view name) override;
    void send_command(std::string_view command) override;

   private:
    net::QuellBoxClient& client_;
  };

  // Declared first: it outlives everything that has I/O objects or handlers on it.
  boost::asio::io_context loop_{1};
  std::unique_ptr<io::Machine> own_machine_;  // when the options give none
  io::Machine& machine_;
  io::Timers& timers_;
  const std::string log_file_;
  std::shared_ptr<spdlog::logger> tp_logger_;
  std::shared_ptr<spdlog::logger> client_logger_;  // the Touch Portal client's
  std::unique_ptr<host::TPClient> tp_client_;
  ToTouchPortal touch_portal_;
  StatusMirror mirror_;
  net::QuellBoxClient quellbox_client_;
  ToQuellBox quellbox_;
  UnreachableNotice notice_;
  PushToTalk push_to_talk_;
  bool paired_ = false;  // onStart has run: Touch Portal has been shown the states
  bool ran_ = false;     // main() has been called
  std::thread loop_thread_;

  // The tests' way to what Touch Portal can't ask for: the mirror published whole again, and
  // a stop from outside.
  friend class testing_support::PluginProbe;
};

}  // namespace quellbox
