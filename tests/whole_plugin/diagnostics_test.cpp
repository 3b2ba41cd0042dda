// What the whole plugin offers a user whose QuellBox is out of reach, on real sockets: the
// notification and its option, the action that tries again at once, and the diagnostic
// settings (the log level, the log file shown, the notification turned off).
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_run.hpp"

namespace testing_support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view SLOW_RECONNECT = R"([{"Reconnection interval in seconds":"30"}])";

std::string click_line(std::string_view notification, std::string_view option) {
  return R"({"type":"notificationOptionClicked","notificationId":")" + std::string(notification) +
         R"(","optionId":")" + std::string(option) + R"("})";
}

RunOptions quick_notice() {
  RunOptions options;
  options.unreachable_notice_after = 300ms;
  return options;
}

TEST(Unreachable, TheNotificationComesOnceAndItsOptionTriesAtOnce) {
  PluginRun run(quick_notice());
  const int port = run.qb.port();
  run.qb.stop();
  run.pair(SLOW_RECONNECT);
  const std::string expected =
      R"({"type":"showNotification","notificationId":"quellbox.notification.unreachable",)"
      R"("title":"QuellBox is not reachable","msg":"The plugin cannot reach QuellBox at )"
      "ws://127.0.0.1:" +
      std::to_string(port) +
      R"(/ (Connection refused). Start QuellBox on this computer: the plugin connects to it by )"
      R"(itself, trying every 30 s.","options":[{"id":"retry","title":"Try again now"}]})";
  EXPECT_EQ(run.tp.read_line(), expected);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(run.tp.drain(), std::vector<std::string>{}) << "one per outage";

  // Another notification's option, or another option, changes nothing.
  run.qb.start();
  run.tp.send_line(click_line("quellbox.notification.other", "retry"));
  run.tp.send_line(click_line("quellbox.notification.unreachable", "later"));
  EXPECT_TRUE(run.log->wait_for(
      R"(debug|Ignoring option "later" of notification "quellbox.notification.unreachable")"));
  EXPECT_FALSE(run.qb.wait_for_client(300ms));

  // Well before the 30 s wait is over.
  const auto clicked = Clock::now();
  run.tp.send_line(click_line("quellbox.notification.unreachable", "retry"));
  run.expect_link_opened();
  EXPECT_LT(Clock::now() - clicked, 10s);

  // Lost again: a new outage, a new notification.
  run.qb.stop();
  EXPECT_EQ(run.tp.read_line(), connection_status_line("Disconnected"));
  EXPECT_EQ(run.tp.read_line(), expected);
}

TEST(Unreachable, NoNotificationWhenTurnedOffOrOnceConnected) {
  PluginRun run(quick_notice());
  run.qb.stop();
  run.pair(R"([{"Reconnection interval in seconds":"0.1"},)"
           R"({"Notify when QuellBox is unreachable":"NO"}])");
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(run.tp.drain(), std::vector<std::string>{});
  run.qb.start();
  run.expect_link_opened();
  run.tp.send_line(
      R"({"type":"settings","values":[{"Notify when QuellBox is unreachable":"Yes"}]})");
  run.expect_quiet(600ms);
}

TEST(ReconnectAction, TriesAtOnceWhileWaitingAndNothingWhileConnected) {
  PluginRun run;
  run.qb.stop();
  run.pair(SLOW_RECONNECT);
  EXPECT_TRUE(run.log->wait_for("debug|QuellBox connection attempt failed: Connection refused"));
  run.qb.start();
  run.tp.send_line(action_line("quellbox.action.reconnect"));
  run.expect_link_opened();
  EXPECT_TRUE(run.log->contains("debug|Trying QuellBox again now"));

  run.tp.send_line(action_line("quellbox.action.reconnect"));
  EXPECT_TRUE(run.log->wait_for("debug|Not trying QuellBox again now: connected already"));
  run.expect_press_goes_through();
  run.expect_quiet();
  EXPECT_EQ(run.qb.connections(), 1);
}

TEST(LogSettings, TheLevelAppliesToEveryLoggerAtOnce) {
  PluginRun run;
  run.pair_and_open();
  run.tp.send_line(R"({"type":"settings","values":[{"Log level":"Warning"}]})");
  EXPECT_TRUE(run.log->wait_for("info|Log level is now warning"));
  run.expect_press_goes_through();
  run.tp.send_line(R"({"type":"settings","values":[{"Log level":"verbose"}]})");
  EXPECT_TRUE(run.log->wait_for(
      R"(warning|Ignoring "Log level" = "verbose": not one of error, warning, info, debug)"));
  for (const auto& line : run.log->lines()) {
    EXPECT_EQ(line.find("debug|onAction"), std::string::npos) << line;
    EXPECT_EQ(line.find("debug|Received from Touch Portal: {\"type\":\"action\""),
              std::string::npos)
        << "the Touch Portal client's logger: " << line;
  }
  run.tp.send_line(R"({"type":"settings","values":[{"Log level":"DEBUG"}]})");
  EXPECT_TRUE(run.log->wait_for("info|Log level is now debug"));
  run.expect_press_goes_through();
  EXPECT_TRUE(run.log->wait_for("debug|onAction: quellbox.action.leave_meeting []"));
}

TEST(LogSettings, TheLogFileIsShownOnlyWhenTouchPortalHoldsAnother) {
  PluginRun run;
  ASSERT_TRUE(run.tp.wait_for_plugin());
  ASSERT_TRUE(run.tp.read_line());
  run.tp.send_info(R"([{"Reconnection interval in seconds":"0.2"},{"Log file":")" +
                   std::string(NO_LOG_FILE) + R"("}])");
  run.expect_lines(disconnected_lines());
  run.expect_link_opened();
  run.expect_quiet();
}

}  // namespace
}  // namespace testing_support
