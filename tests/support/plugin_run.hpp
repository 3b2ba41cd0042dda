// Runs the whole plugin in-process against a fake Touch Portal and a fake QuellBox, both on
// ephemeral loopback ports, with its log captured. The QuellBox can follow a script of
// misbehaving connections (see FakeQuellBox::script) from the first connection on.
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "eventually.hpp"
#include "fake_quellbox.hpp"
#include "fake_touch_portal.hpp"
#include "log_capture.hpp"
#include "plugin/quellbox_plugin.hpp"
#include "tables/limits.hpp"
#include "wire_text.hpp"

namespace testing_support {

// What the plugin holds that no event of Touch Portal's or QuellBox's shows whole. Each runs on
// the plugin's loop, as everything of the plugin does.
class PluginProbe {
 public:
  // Publishes the whole status mirror again: what Touch Portal holds already sends nothing.
  // Returns once it has run.
  static void tp_send_states(quellbox::QuellBoxPlugin& plugin) {
    std::promise<void> done;
    boost::asio::post(plugin.loop_, [&] {
      plugin.mirror_.tp_send_states();
      done.set_value();
    });
    done.get_future().wait();
  }
  // What closePlugin runs, for a run that did not stop on it.
  static void shut_down(quellbox::QuellBoxPlugin& plugin) {
    boost::asio::post(plugin.loop_, [&plugin] { plugin.onShutdown(host::Close{}); });
  }
};

// What a run differs in.
struct RunOptions {
  std::vector<Step> quellbox_script;  // the QuellBox's first connections, before the plugin's
  spdlog::level::level_enum plugin_log_level = spdlog::level::debug;
  std::chrono::milliseconds unreachable_notice_after = quellbox::UNREACHABLE_NOTICE_AFTER;
  // Where the plugin looks for Touch Portal, when not at the fake's port: one where nothing
  // listens, say.
  std::optional<std::uint16_t> touch_portal_port = std::nullopt;
};

class PluginRun {
 public:
  PluginRun() : PluginRun(RunOptions{}) {}

  explicit PluginRun(RunOptions run) : log(std::make_shared<LogCapture>()) {
    qb.script(std::move(run.quellbox_script));
    quellbox::Options options;
    options.touch_portal = {"127.0.0.1", run.touch_portal_port.value_or(tp.port())};
    options.quellbox = {"127.0.0.1", qb.port(), "/"};
    options.log_sinks = {log};
    options.plugin_log_level = run.plugin_log_level;
    options.unreachable_notice_after = run.unreachable_notice_after;
    plugin = std::make_unique<quellbox::QuellBoxPlugin>(std::move(options));
    main_thread = std::thread([this] { status = plugin->main(); });
  }

  ~PluginRun() {
    if (!stopped() && tp.wait_for_plugin()) {
      tp.send_line(CLOSE_PLUGIN);
      wait_stopped();
    }
    if (!stopped()) {
      ADD_FAILURE() << "the plugin did not stop on closePlugin";
      PluginProbe::shut_down(*plugin);
    }
    if (main_thread.joinable()) main_thread.join();
    if (::testing::Test::HasFailure())
      for (const auto& line : log->lines())
        std::fprintf(stderr, "  log: %s\n", line.c_str());
  }

  // Pairing: the pair line, the info answer, the disconnected states published, and the log
  // file shown.
  void pair(std::string_view settings = FAST_RECONNECT) {
    ASSERT_TRUE(tp.wait_for_plugin());
    ASSERT_EQ(tp.read_line(), PAIR_REQUEST);
    tp.send_info(settings);
    expect_lines(pairing_lines());
  }

  // Pairing and the link opened: identify, the list request, "Connected".
  void pair_and_open(std::string_view settings = FAST_RECONNECT) {
    pair(settings);
    expect_link_opened();
  }

  void expect_link_opened() {
    ASSERT_TRUE(qb.wait_for_client());
    expect_opening_messages();
  }

  // The n-th handshake, then the same as expect_link_opened().
  void expect_opened(int n) {
    ASSERT_TRUE(qb.wait_for_connections(n, 10s));
    expect_opening_messages();
  }

  // A press goes out as exactly one frame.
  void expect_press_goes_through() {
    tp.send_line(action_line("quellbox.action.leave_meeting"));
    EXPECT_EQ(qb.read_frame(), frame("leave_meeting"));
  }

  void expect_lines(const std::vector<std::string>& lines) {
    for (const auto& line : lines)
      ASSERT_EQ(tp.read_line(), line);
  }

  // The ways a run is ended from Touch Portal's side or from outside.
  enum class Ending { close_plugin, socket_closed, oversized_line, sigterm, sigint };
  void end(Ending ending) {
    switch (ending) {
      case Ending::close_plugin:
        return tp.send_line(CLOSE_PLUGIN);
      case Ending::socket_closed:
        return tp.close_connection();
      case Ending::oversized_line:
        // Longer than anything Touch Portal sends, and no end of line in sight.
        return tp.send_raw(std::string(limits::TP_MAX_LINE_BYTES + 4096, 'x'));
      case Ending::sigterm:
        // Caught by the Touch Portal client's signal set while connect() runs, as from outside.
        std::raise(SIGTERM);
        return;
      case Ending::sigint:  // Ctrl-C
        std::raise(SIGINT);
        return;
    }
  }

  // Nothing more arrives at either fake within `quiet`.
  void expect_quiet(std::chrono::milliseconds quiet = std::chrono::milliseconds(150)) {
    std::this_thread::sleep_for(quiet);
    EXPECT_EQ(tp.drain(), std::vector<std::string>{});
    EXPECT_EQ(qb.drain(), std::vector<std::string>{});
  }

  bool stopped() const { return status.load() != STILL_RUNNING; }

  bool wait_stopped(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return eventually([this] { return stopped(); }, timeout);
  }

  static constexpr int STILL_RUNNING = -1000;

  FakeTouchPortal tp;
  FakeQuellBox qb;
  std::shared_ptr<LogCapture> log;
  std::unique_ptr<quellbox::QuellBoxPlugin> plugin;
  std::atomic<int> status{STILL_RUNNING};
  std::thread main_thread;

 private:
  void expect_opening_messages() {
    EXPECT_EQ(qb.read_frame(), frame("identify"));
    EXPECT_EQ(qb.read_frame(), frame("list-custom-actions"));
    EXPECT_EQ(tp.read_line(), connection_status_line("Connected"));
  }
};

inline void PrintTo(PluginRun::Ending ending, std::ostream* os) {
  constexpr const char* names[] = {"ClosePlugin", "SocketClosed", "OversizedLine", "Sigterm",
                                   "Sigint"};
  *os << names[static_cast<int>(ending)];
}

// ---- What Touch Portal holds on a pairing ----
// Touch Portal keeps the last value of every state and setting, and the plugin's client puts on
// the wire only the updates that change one. Tests follow here what Touch Portal holds, to know
// which of a publication's lines go out.
class TouchPortalHolds {
 public:
  TouchPortalHolds() = default;
  // Holding what `lines` set.
  explicit TouchPortalHolds(const std::vector<std::string>& lines) { changes(lines); }

  // Of `lines`, in order, those that change what Touch Portal holds, which it holds from then
  // on. A choiceUpdate always goes out.
  std::vector<std::string> changes(const std::vector<std::string>& lines) {
    std::vector<std::string> sent;
    for (const auto& line : lines) {
      const auto update = nlohmann::json::parse(line);
      const auto& type = update.at("type").get_ref<const std::string&>();
      if (type == "stateUpdate" || type == "settingUpdate") {
        const auto& key = update.at(type == "stateUpdate" ? "id" : "name");
        auto& held = values_[type + " " + key.get<std::string>()];
        if (held == update.at("value")) continue;
        held = update.at("value");
      }
      sent.push_back(line);
    }
    return sent;
  }

 private:
  std::map<std::string, nlohmann::json> values_;  // by "stateUpdate ID" and "settingUpdate NAME"
};

// What Touch Portal holds once PluginRun::pair_and_open() has returned.
inline TouchPortalHolds holds_after_opening() {
  auto lines = pairing_lines();
  lines.push_back(connection_status_line("Connected"));
  return TouchPortalHolds(lines);
}

}  // namespace testing_support

// ---- Lines that change what Touch Portal shows (added with the push-to-talk tests) ---------

#include <algorithm>
#include <initializer_list>

namespace testing_support {

// What a disconnect sends on a pairing where Touch Portal shows "Connected" and every state's
// disconnected value except those of `states` (short ids, as in state_line()): the disconnected
// lines of just those states, in disconnected_lines()' order, then "Disconnected". Touch Portal
// is sent only values it does not show already.
inline std::vector<std::string> disconnected_lines_changing(
    std::initializer_list<std::string_view> states) {
  std::vector<std::string> lines;
  std::size_t matched = 0;
  for (const auto& line : disconnected_lines()) {
    const auto update = nlohmann::json::parse(line);
    const bool of_states = std::ranges::any_of(states, [&](std::string_view id) {
      return line == state_line(id, update["value"].get<std::string>());
    });
    matched += of_states ? 1 : 0;
    if (of_states || update["type"] == "settingUpdate") lines.push_back(line);
  }
  if (matched != states.size()) ADD_FAILURE() << "disconnected_lines_changing: unknown state id";
  return lines;
}

}  // namespace testing_support
