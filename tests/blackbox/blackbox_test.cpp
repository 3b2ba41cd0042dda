// The plugin program driven from outside, as Touch Portal runs it: no arguments, Touch Portal's
// real port 12136 and QuellBox's real port 3492, exact bytes on both wires, the exit status.
//
//   test_blackbox [gtest flags] -- COMMAND...
//
// COMMAND starts the plugin: build/quellbox-plugin, or the Windows build through
// tests/blackbox/run-under-wine.sh. The program moves itself into a private network and PID
// namespace first (unshare -rn --pid), so the real ports are certainly its own and a Wine
// run's wineserver starts inside it.
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "fake_quellbox.hpp"
#include "fake_touch_portal.hpp"

namespace {

using namespace std::chrono_literals;
using blackbox::ChildProcess;
using testing_support::FakeQuellBox;
using testing_support::FakeTouchPortal;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t TOUCH_PORTAL_PORT = 12136;
constexpr std::uint16_t QUELLBOX_PORT = 3492;
// Generous: a Wine start on a loaded machine takes seconds.
constexpr auto START_TIMEOUT = 60s;
constexpr auto LINE_TIMEOUT = 10s;
constexpr auto EXIT_TIMEOUT = 20s;
constexpr const char* IN_NAMESPACE = "QB_BLACKBOX_IN_NAMESPACE";

std::vector<std::string>& plugin_command() {
  static std::vector<std::string> command;
  return command;
}

std::string state_line(std::string_view id, std::string_view value) {
  return R"({"type":"stateUpdate","id":"quellbox.state.)" + std::string(id) + R"(","value":")" +
         std::string(value) + R"("})";
}

std::string connection_status_line(std::string_view value) {
  return R"({"type":"settingUpdate","name":"Connection status","value":")" + std::string(value) +
         R"("})";
}

std::string frame(std::string_view action, std::string_view state = {}) {
  std::string text = R"({"source": "plugin", "action": ")" + std::string(action) +
                     R"(", "identifier": "TouchPortal")";
  if (!state.empty()) text += R"(, "state": ")" + std::string(state) + R"(")";
  return text + "}";
}

std::string hold_line(std::string_view type) {
  return R"({"type":")" + std::string(type) +
         R"(","pluginId":"QuellBox","actionId":"quellbox.action.push_to_talk","data":[]})";
}

constexpr std::string_view PAIR_REQUEST = R"({"type":"pair","id":"QuellBox"})";
constexpr std::string_view CLOSE_PLUGIN = R"({"type":"closePlugin","pluginId":"QuellBox"})";
constexpr std::string_view TOGGLE_MUTE_ON =
    R"({"type":"action","pluginId":"QuellBox","actionId":"quellbox.action.toggle_mute",)"
    R"("data":[{"id":"quellbox.action.toggle_mute.choices","value":"On"}]})";

const std::vector<std::string> STARTUP_LINES = {
    state_line("mute", "disconnected"),    state_line("call", "disconnected"),
    state_line("video", "disconnected"),   state_line("record", "disconnected"),
    state_line("share", "disconnected"),   state_line("control", "system"),
    connection_status_line("Disconnected")};

// One run of the plugin with both fakes on the real ports.
class Session : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(plugin_command().empty()) << "usage: test_blackbox [gtest flags] -- COMMAND...";
  }

  void start_plugin(const std::vector<std::string>& command = plugin_command()) {
    plugin.emplace(command);
  }

  // Starts the plugin and takes it through pairing and the link's opening.
  void start_and_link(const std::vector<std::string>& command = plugin_command()) {
    start_plugin(command);
    ASSERT_TRUE(wait_for_connection()) << plugin->output();
    expect_tp_lines({std::string(PAIR_REQUEST)});
    tp.send_info();
    expect_tp_lines(STARTUP_LINES);
    ASSERT_TRUE(qb.wait_for_client(LINE_TIMEOUT)) << plugin->output();
    EXPECT_EQ(qb.read_frame(LINE_TIMEOUT), frame("identify"));
    EXPECT_EQ(qb.read_frame(LINE_TIMEOUT), frame("list-custom-actions"));
    expect_tp_lines({connection_status_line("Connected")});
  }

  // The plugin's connection to Touch Portal; false at the deadline or once the plugin ended.
  bool wait_for_connection() {
    const auto deadline = Clock::now() + START_TIMEOUT;
    while (Clock::now() < deadline) {
      if (tp.wait_for_plugin(200ms)) return true;
      if (plugin->wait_for_exit(0ms)) return false;
    }
    return false;
  }

  void expect_tp_lines(const std::vector<std::string>& expected) {
    for (const auto& line : expected) {
      const auto got = tp.read_line(LINE_TIMEOUT);
      ASSERT_TRUE(got) << "no line from the plugin, expected " << line << "\n" << plugin->output();
      EXPECT_EQ(*got, line);
    }
  }

  // Asks the plugin to stop as Touch Portal does; it must go with status 0 and its last line.
  void close_and_expect_clean_exit() {
    const auto start = Clock::now();
    tp.send_line(CLOSE_PLUGIN);
    const auto status = plugin->wait_for_exit(EXIT_TIMEOUT);
    ASSERT_TRUE(status) << "still running " << EXIT_TIMEOUT.count() << " s after closePlugin\n"
                        << plugin->output();
    EXPECT_EQ(*status, 0) << plugin->output();
    EXPECT_NE(plugin->output().find("QuellBox stopped."), std::string::npos) << plugin->output();
    RecordProperty(
        "exit_ms",
        static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
  }

  FakeTouchPortal tp{TOUCH_PORTAL_PORT};
  FakeQuellBox qb{QUELLBOX_PORT};
  std::optional<ChildProcess> plugin;
};

TEST_F(Session, PairsLinksTogglesAndClosesWithStatusZero) {
  ASSERT_NO_FATAL_FAILURE(start_and_link());
  tp.send_line(TOGGLE_MUTE_ON);
  EXPECT_EQ(qb.read_frame(LINE_TIMEOUT), frame("toggle_mute", "on"));
  expect_tp_lines({state_line("mute", "active")});
  close_and_expect_clean_exit();
}

TEST_F(Session, PushToTalkKeepsTheMicrophoneOpenForASecond) {
  ASSERT_NO_FATAL_FAILURE(start_and_link());
  const auto down = Clock::now();
  tp.send_line(hold_line("down"));
  EXPECT_EQ(qb.read_frame(LINE_TIMEOUT), frame("toggle_mute", "off"));
  expect_tp_lines({state_line("mute", "inactive")});
  tp.send_line(hold_line("up"));
  EXPECT_EQ(qb.read_frame(LINE_TIMEOUT), frame("toggle_mute", "on"));
  const auto held = std::chrono::duration<double>(Clock::now() - down).count();
  // The plugin timed its second from after our down line left, so no scheduler makes it less.
  EXPECT_GE(held, 1.0);
  EXPECT_LT(held, 5.0);
  expect_tp_lines({state_line("mute", "active")});
  close_and_expect_clean_exit();
}

TEST_F(Session, TouchPortalClosingTheConnectionEndsTheRunWithStatusZero) {
  ASSERT_NO_FATAL_FAILURE(start_and_link());
  tp.close_connection();
  const auto status = plugin->wait_for_exit(EXIT_TIMEOUT);
  ASSERT_TRUE(status) << plugin->output();
  EXPECT_EQ(*status, 0) << plugin->output();
}

// Touch Portal reads the plugin's standard output into its log; when Touch Portal dies, the
// reader goes. Writing a log line then fails, and must neither kill the plugin (SIGPIPE) nor
// keep it from closing the link to QuellBox properly.
TEST_F(Session, StandardOutputsReaderGoingAwayEndsNothing) {
  ASSERT_NO_FATAL_FAILURE(start_and_link());
  plugin->close_output();
  tp.send_line(TOGGLE_MUTE_ON);  // the plugin goes on working...
  EXPECT_EQ(qb.read_frame(LINE_TIMEOUT), frame("toggle_mute", "on"));
  expect_tp_lines({state_line("mute", "active")});
  tp.send_line(CLOSE_PLUGIN);  // ... and its closing log lines fail to be written
  const auto status = plugin->wait_for_exit(EXIT_TIMEOUT);
  ASSERT_TRUE(status) << "still running " << EXIT_TIMEOUT.count() << " s after closePlugin";
  EXPECT_EQ(*status, 0);
  ASSERT_TRUE(qb.wait_for_client_gone(LINE_TIMEOUT));
  EXPECT_EQ(qb.last_close_code(), 1000) << "the link was dropped without a close frame";
}

TEST(Unreachable, NothingListeningOnTouchPortalsPortEndsWithStatus255) {
  ASSERT_FALSE(plugin_command().empty()) << "usage: test_blackbox [gtest flags] -- COMMAND...";
  ChildProcess plugin(plugin_command());
  const auto status = plugin.wait_for_exit(START_TIMEOUT);
  ASSERT_TRUE(status) << plugin.output();
  EXPECT_EQ(*status, 255) << plugin.output();
  EXPECT_NE(plugin.output().find("Exception in TP Client:"), std::string::npos) << plugin.output();
}

// ---------------------------------------------------------------------------------------------
// entry.tp's Windows start command, from a plugins folder whose path holds a space, as it does
// under a profile such as C:\Users\Jane Doe. Run by scripts/test-windows.sh, which names the
// generated entry.tp (QB_ENTRY_TP) and start-command.exe (QB_START_COMMAND_EXE), and whose
// COMMAND is the Wine runner followed by the plugin's .exe; skipped elsewhere.
//
// What this relies on for "as Touch Portal starts it": our Touch Portal reference (§4.3) says
// only that the string, %TP_PLUGIN_FOLDER% replaced by the plugins folder with its trailing
// separator, is handed to the operating system's process launcher and that spaces matter, not
// which call Touch Portal makes. Windows starts a program from one whole command line
// (CreateProcess), taking the program from its first word: quoted, or else trying each
// candidate up to a space in turn. So the expanded line goes whole to CreateProcessW
// (start-command.exe), and once more through cmd.exe /c, for a launcher that uses the shell.
// A stray Jane.exe beside the profile is what CreateProcess would start for an unquoted line
// (it tries C:\Users\Jane.exe before C:\Users\Jane Doe\...), and cmd.exe does not search at
// all: an unquoted command fails both ways.

struct Launch {
  const char* name;
  bool through_cmd;
};

void PrintTo(const Launch& launch, std::ostream* out) {
  *out << launch.name;
}

class WindowsStart : public Session, public testing::WithParamInterface<Launch> {};

std::string windows_path(const std::filesystem::path& unix_path) {
  std::string path = "Z:" + unix_path.string();  // Wine's Z: is the Unix root
  std::ranges::replace(path, '/', '\\');
  return path;
}

std::string windows_start_command(const std::filesystem::path& entry_tp) {
  std::ifstream in(entry_tp);
  const auto entry = nlohmann::json::parse(in);
  return entry.at("plugin_start_cmd_windows").get<std::string>();
}

TEST_P(WindowsStart, StartsThePluginFromAPluginsFolderWithASpace) {
  const char* entry_tp = std::getenv("QB_ENTRY_TP");
  const char* launcher = std::getenv("QB_START_COMMAND_EXE");
  if (entry_tp == nullptr || launcher == nullptr)
    GTEST_SKIP() << "needs QB_ENTRY_TP and QB_START_COMMAND_EXE: make test-windows sets them";
  const auto& command = plugin_command();
  ASSERT_TRUE(command.size() >= 2 && command.back().ends_with(".exe"))
      << "COMMAND must be a Wine runner and the plugin's .exe";

  namespace fs = std::filesystem;
  const fs::path users = fs::temp_directory_path() / GetParam().name / "Users";
  const fs::path plugins = users / "Jane Doe" / "AppData" / "Roaming" / "TouchPortal" / "plugins";
  fs::create_directories(plugins / "QuellBox");
  fs::copy_file(command.back(), plugins / "QuellBox" / "quellbox-plugin.exe",
                fs::copy_options::overwrite_existing);
  std::ofstream(users / "Jane.exe") << "not a program\n";

  std::string line = windows_start_command(entry_tp);
  const std::string placeholder = "%TP_PLUGIN_FOLDER%";
  const auto at = line.find(placeholder);
  ASSERT_NE(at, std::string::npos) << line;
  line.replace(at, placeholder.size(), windows_path(plugins) + "\\");
  if (GetParam().through_cmd) line = "cmd.exe /c " + line;

  std::vector<std::string> start = {"env", "QB_START_COMMAND=" + line};
  start.insert(start.end(), command.begin(), command.end() - 1);
  start.emplace_back(launcher);
  ASSERT_NO_FATAL_FAILURE(start_and_link(start)) << line;
  close_and_expect_clean_exit();
  const std::string started = GetParam().through_cmd
                                  ? "cmd.exe"
                                  : windows_path(plugins / "QuellBox" / "quellbox-plugin.exe");
  EXPECT_NE(plugin->output().find("start-command: started "), std::string::npos)
      << plugin->output();
  EXPECT_NE(plugin->output().find(started), std::string::npos) << plugin->output();
}

INSTANTIATE_TEST_SUITE_P(Launchers, WindowsStart,
                         testing::Values(Launch{"CreateProcess", false}, Launch{"cmd", true}),
                         [](const auto& launch) { return std::string(launch.param.name); });

// Runs this program again inside new user, network and PID namespaces with loopback up.
[[noreturn]] void reenter_in_namespace(const std::vector<std::string>& args) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<std::string> argv = {
      "unshare",
      "--map-root-user",
      "--net",
      "--pid",
      "--fork",
      "--kill-child",
      "/bin/sh",
      "-c",
      "PATH=$PATH:/usr/sbin:/sbin; ip link set lo up && exec \"$0\" \"$@\"",
      self};
  argv.insert(argv.end(), args.begin() + 1, args.end());
  std::vector<char*> raw;
  for (auto& a : argv)
    raw.push_back(a.data());
  raw.push_back(nullptr);
  ::setenv(IN_NAMESPACE, "1", 1);
  ::execvp(raw[0], raw.data());
  std::perror("unshare");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--") {
      plugin_command().assign(argv + i + 1, argv + argc);
      break;
    }
  }
  if (!plugin_command().empty() && std::getenv(IN_NAMESPACE) == nullptr) reenter_in_namespace(args);
  // Wine runs keep their prefixes and wineserver sockets under TMPDIR: one folder for this
  // process, removed at the end.
  std::string scratch = std::filesystem::temp_directory_path() / "qb-blackbox.XXXXXX";
  if (::mkdtemp(scratch.data()) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  ::setenv("TMPDIR", scratch.c_str(), 1);
  const int result = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  return result;
}
