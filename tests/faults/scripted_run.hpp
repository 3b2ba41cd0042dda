// The whole plugin in-process against the fake Touch Portal and a ScriptedQuellBox, as
// PluginRun does with the well-behaved fake.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "plugin_run.hpp"
#include "scripted_quellbox.hpp"

namespace testing_support {

class ScriptedRun {
 public:
  explicit ScriptedRun(std::vector<Step> steps = {}) : log(std::make_shared<LogCapture>()) {
    // Queued before the plugin starts, so its first connection already gets the first step.
    qb.script(std::move(steps));
    quellbox::Options options;
    options.touch_portal = {"127.0.0.1", tp.port()};
    options.quellbox = {"127.0.0.1", qb.port(), "/"};
    options.log_sinks = {log};
    options.plugin_log_level = spdlog::level::debug;
    plugin = std::make_unique<quellbox::QuellBoxPlugin>(std::move(options));
    main_thread = std::thread([this] { status = plugin->main(); });
  }

  ~ScriptedRun() {
    // The close message lets main() return, which the join below waits for. The log is printed
    // after the join so that it includes the lines of the shutdown.
    if (tp.wait_for_plugin()) tp.send_line(kClosePlugin);
    if (main_thread.joinable()) main_thread.join();
    if (::testing::Test::HasFailure())
      for (const auto& line : log->lines())
        std::fprintf(stderr, "  log: %s\n", line.c_str());
  }

  // A failed ASSERT returns from this method only, so a test that can't go on without pairing has
  // to check HasFatalFailure() itself.
  void pair(std::string_view settings = kFastReconnect) {
    ASSERT_TRUE(tp.wait_for_plugin());
    ASSERT_EQ(tp.read_line(), R"({"type":"pair","id":"QuellBox"})");
    tp.send_info(settings);
    expect_lines(disconnected_lines());
  }

  // The n-th handshake: identify, the list request, "Connected".
  void expect_opened(int n) {
    // Here n is the total since the server started. The frames come from the shared queue, so
    // earlier ones must have been read already, and the connection's step must have record on.
    ASSERT_TRUE(qb.wait_for_handshakes(n, 10s));
    EXPECT_EQ(qb.read_frame(), frame("identify"));
    EXPECT_EQ(qb.read_frame(), frame("list-custom-actions"));
    EXPECT_EQ(tp.read_line(), connection_status_line("Connected"));
  }

  void expect_lines(const std::vector<std::string>& lines) {
    for (const auto& line : lines)
      ASSERT_EQ(tp.read_line(), line);
  }

  // A press goes out as exactly one frame.
  void expect_press_goes_through() {
    tp.send_line(action_line("quellbox.action.leave_meeting"));
    EXPECT_EQ(qb.read_frame(), frame("leave_meeting"));
  }

  // Members are destroyed in reverse order, so the plugin goes before the two fakes it talks to.
  FakeTouchPortal tp;
  ScriptedQuellBox qb;
  std::shared_ptr<LogCapture> log;
  std::unique_ptr<quellbox::QuellBoxPlugin> plugin;
  std::atomic<int> status{PluginRun::kRunning};
  std::thread main_thread;
};

}  // namespace testing_support
