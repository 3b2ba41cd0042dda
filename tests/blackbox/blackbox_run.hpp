// What the black-box scenarios share: the command that starts the plugin (after `--` on this
// program's command line), the paths as the plugin under test names them, and one run of the
// plugin against both fakes on the real ports. The exact lines of both wires are wire_text's.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "fake_quellbox.hpp"
#include "fake_touch_portal.hpp"
#include "wire_text.hpp"

namespace blackbox {

using testing_support::ChildProcess;
using testing_support::CLOSE_PLUGIN;
using testing_support::custom_action_frame;
using testing_support::custom_action_line;
using testing_support::frame;
using testing_support::hold_line;
using testing_support::PAIR_REQUEST;
using testing_support::PUSH_TO_TALK;
using testing_support::setting_line;
using testing_support::StartOptions;
using testing_support::state_line;
using testing_support::toggle_frame;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr std::uint16_t TOUCH_PORTAL_PORT = 12136;
inline constexpr std::uint16_t QUELLBOX_PORT = 3492;
// Generous: a Wine start on a loaded machine takes seconds.
inline constexpr auto START_TIMEOUT = 60s;
inline constexpr auto LINE_TIMEOUT = 10s;
inline constexpr auto EXIT_TIMEOUT = 20s;
inline constexpr std::string_view LOG_FILE_NAME = "QuellBox.log";

// The command, its words that name files made absolute, so that it also starts the plugin from
// another working directory.
std::vector<std::string>& plugin_command();
// The Windows build, run through Wine: the command ends with the .exe.
bool runs_under_wine();
// Wine's name for a Linux path: its Z: drive is the Linux root.
std::string windows_path(const std::filesystem::path& linux_path);
// A path as the plugin under test names it, and takes it on its command line.
std::string plugin_path(const std::filesystem::path& linux_path);

// A new empty folder under TMPDIR, which main() makes this process's own.
std::filesystem::path fresh_folder(std::string_view name);
// plugin_command() with its program copied into `folder` (created with its parents) and the
// copy started instead.
std::vector<std::string> command_of_copy(const std::filesystem::path& folder);
// plugin_command() writing its log to `log_file`, and `more` after it.
std::vector<std::string> command_logging_to(const std::filesystem::path& log_file,
                                            const std::vector<std::string>& more = {});

// A file's or a program's output as lines, without their ends ("\n" or Windows' "\r\n").
std::vector<std::string> lines_of(std::string_view text);
std::string read_file(const std::filesystem::path& path);
std::size_t count_containing(const std::vector<std::string>& lines, std::string_view text);

inline constexpr std::string_view TOGGLE_MUTE_ON =
    R"({"type":"action","pluginId":"QuellBox","actionId":"quellbox.action.toggle_mute",)"
    R"("data":[{"id":"quellbox.action.toggle_mute.choices","value":"On"}]})";

// How the plugin is started, and what "Log file" is then to show.
struct Launch {
  std::vector<std::string> command;
  std::string log_file;
  StartOptions options = {};
  std::string settings_json = "[]";  // Touch Portal's settings in its answer to the pairing
};

// A run writing its log to `log_file`, and one with a log file of its own in a fresh folder.
Launch logging_to(const std::filesystem::path& log_file,
                  const std::vector<std::string>& more_arguments = {});
Launch own_log_file(const std::vector<std::string>& more_arguments = {});

// One run of the plugin with both fakes on the real ports. Its steps report failures as
// GoogleTest assertions; a caller checks them with ASSERT_NO_FATAL_FAILURE.
class PluginRun {
 public:
  void start_plugin(const Launch& launch);
  // Starts the plugin and takes it through pairing and the link's opening.
  void start_and_link(const Launch& launch);
  // Pairing, from the plugin's connection on.
  void pair(const Launch& launch);
  // Touch Portal's answer to the pairing request, and what the plugin sends then.
  void answer_pairing(const Launch& launch);
  // The link's opening: identify, the custom actions' request, "Connected".
  void link();
  // The plugin's connection to Touch Portal; false at the deadline or once the plugin ended.
  bool wait_for_connection();
  void expect_tp_lines(const std::vector<std::string>& expected);
  // Asks the plugin to stop as Touch Portal does; it must go with status 0 and its last line.
  void close_and_expect_clean_exit();

  testing_support::FakeTouchPortal tp{TOUCH_PORTAL_PORT};
  testing_support::FakeQuellBox qb{QUELLBOX_PORT};
  std::unique_ptr<ChildProcess> plugin;
};

class Session : public testing::Test, protected PluginRun {
 protected:
  void SetUp() override {
    ASSERT_FALSE(plugin_command().empty()) << "usage: test_blackbox [gtest flags] -- COMMAND...";
  }
};

}  // namespace blackbox
