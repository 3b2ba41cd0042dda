// The settings alone: Touch Portal's settings line, decoded by the Touch Portal client's parser,
// read by the plugin, and the interval held by the QuellBox client. No sockets, no threads.
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <boost/asio/io_context.hpp>

#include "clock_machine.hpp"
#include "fake_timers.hpp"
#include "host/tp_protocol.hpp"
#include "log_capture.hpp"
#include "net/quellbox_client.hpp"
#include "plugin/settings.hpp"

namespace testing_support {
namespace {

class SettingsReading : public ::testing::Test {
 protected:
  // The settings a "settings" message with `values` holds.
  static host::SettingValues decoded(const std::string& values) {
    auto incoming = host::protocol::parse(R"({"type":"settings","values":)" + values + "}");
    const auto& message = std::get<host::protocol::Decoded>(incoming);
    return std::get<host::SettingsChange>(message.event.data).values;
  }
  // What a "settings" message with `values` asks for.
  std::optional<std::chrono::duration<double>> read(const std::string& values) {
    return quellbox::reconnection_interval_setting(decoded(values), *logger);
  }

  std::shared_ptr<LogCapture> log = std::make_shared<LogCapture>();
  std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("settings", log);
  boost::asio::io_context loop;  // never run: the clients here open no link
  FakeTimers timers;
  testing_support::ClockMachine machine{loop, timers};
};

TEST_F(SettingsReading, TheIntervalFoldsAndBadValuesKeepThePreviousOne) {
  net::QuellBoxClient client(loop, machine, {"127.0.0.1", 9, "/"}, logger);  // never opened
  EXPECT_EQ(client.reconnection_interval().count(), 30);
  struct Case {
    const char* settings;
    double in_force;
  };
  const Case cases[] = {
      {R"([])", 30},
      {R"([{}])", 30},
      {R"([{"Reconnection interval in seconds":"10"},{"Connection status":"Connected"}])", 10},
      {R"([{"Reconnection interval in seconds":"2.5"}])", 2.5},
      {R"([{"Reconnection interval in seconds":" 3 "}])", 3},
      {R"([{"Reconnection interval in seconds":"abc"}])", 3},
      {R"([{"Reconnection interval in seconds":"0"}])", 3},
      {R"([{"Reconnection interval in seconds":"-5"}])", 3},
      {R"([{"Reconnection interval in seconds":"nan"}])", 3},
      {R"([{"Reconnection interval in seconds":"inf"}])", 3},
      {R"([{"Reconnection interval in seconds":"0x10"}])", 3},
      {R"([{"Reconnection interval in seconds":""}])", 3},
      {R"([{"Reconnection interval in seconds":null}])", 3},
      {R"([{"Reconnection interval in seconds":7}])", 7},
      {R"([{"Reconnection interval in seconds":"3"},{"Reconnection interval in seconds":"4"}])", 4},
      {R"([{"Reconnection interval in seconds":"1e300"}])", 86400},
      {R"([{"Reconnection interval in seconds":"86400.5"}])", 86400},
      {R"({"Reconnection interval in seconds":"5"})", 86400},  // not a list
  };
  for (const auto& c : cases) {
    if (const auto interval = read(c.settings)) client.set_reconnection_interval(*interval);
    EXPECT_EQ(client.reconnection_interval().count(), c.in_force) << c.settings;
  }
  EXPECT_TRUE(log->contains(
      R"(warning|Ignoring "Reconnection interval in seconds" = "abc": not a positive number of seconds)"));
  EXPECT_TRUE(log->contains(
      R"(warning|"Reconnection interval in seconds" = "1e300" is more than a day; using one day)"));
}

TEST_F(SettingsReading, OnlyAChangeOfTheIntervalCounts) {
  net::QuellBoxClient client(loop, machine, {"127.0.0.1", 9, "/"}, logger);
  EXPECT_FALSE(client.set_reconnection_interval(std::chrono::seconds(30)));
  EXPECT_TRUE(client.set_reconnection_interval(std::chrono::seconds(5)));
  EXPECT_FALSE(client.set_reconnection_interval(std::chrono::seconds(5)));
  EXPECT_EQ(read(R"([{"Connection status":"Connected"}])"), std::nullopt);
  EXPECT_TRUE(log->lines().empty());
}

TEST_F(SettingsReading, TheLogLevelInAnyCaseAndNothingElse) {
  using spdlog::level::level_enum;
  struct Case {
    const char* value;
    std::optional<level_enum> level;
  };
  const Case cases[] = {
      {"error", level_enum::err},   {"ERROR", level_enum::err},   {"warning", level_enum::warn},
      {"Warn", level_enum::warn},   {"info", level_enum::info},   {"Info", level_enum::info},
      {"debug", level_enum::debug}, {"DeBuG", level_enum::debug}, {"trace", std::nullopt},
      {"critical", std::nullopt},   {"off", std::nullopt},        {"", std::nullopt},
      {" info", std::nullopt},      {"verbose", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto settings = decoded(std::string(R"([{"Log level":")") + c.value + R"("}])");
    EXPECT_EQ(quellbox::log_level_setting(settings, *logger), c.level) << c.value;
  }
  EXPECT_TRUE(log->contains(
      R"(warning|Ignoring "Log level" = "verbose": not one of error, warning, info, debug)"));
  EXPECT_EQ(quellbox::log_level_setting(decoded("[]"), *logger), std::nullopt);
}

TEST_F(SettingsReading, TheNotificationIsYesOrNoInAnyCase) {
  struct Case {
    const char* value;
    std::optional<bool> notify;
  };
  const Case cases[] = {{"Yes", true},         {"yes", true},          {"NO", false},
                        {"No", false},         {"true", std::nullopt}, {"", std::nullopt},
                        {"Nope", std::nullopt}};
  for (const auto& c : cases) {
    const auto settings =
        decoded(std::string(R"([{"Notify when QuellBox is unreachable":")") + c.value + R"("}])");
    EXPECT_EQ(quellbox::notify_setting(settings, *logger), c.notify) << c.value;
  }
  EXPECT_TRUE(log->contains(
      R"(warning|Ignoring "Notify when QuellBox is unreachable" = "Nope": neither Yes nor No)"));
  EXPECT_EQ(quellbox::notify_setting(decoded("[]"), *logger), std::nullopt);
}

}  // namespace
}  // namespace testing_support
