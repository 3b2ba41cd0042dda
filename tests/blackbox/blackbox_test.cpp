// The plugin program driven from outside, as Touch Portal runs it: Touch Portal's real port
// 12136 and QuellBox's real port 3492, exact bytes on both wires, the exit status. Each run
// writes its log file in a folder of its own (--log-file), but where the log file's place is
// what is tested (log_file_test.cpp), which start a copy of the program with no arguments.
//
//   test_blackbox [gtest flags] -- COMMAND...
//
// COMMAND starts the plugin: build/quellbox-plugin, or the Windows build through
// tests/blackbox/run-under-wine.sh. The program moves itself into private user, network, PID
// and mount namespaces first (unshare -rn --pid --mount --mount-proc), so the real ports are
// certainly its own, a Wine run's wineserver starts inside it, and a folder can be made read-only
// even for root.
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "blackbox_run.hpp"

namespace {

using namespace blackbox;
constexpr const char* IN_NAMESPACE = "QB_BLACKBOX_IN_NAMESPACE";

TEST_F(Session, PairsLinksTogglesAndClosesWithStatusZero) {
  ASSERT_NO_FATAL_FAILURE(start_and_link(own_log_file()));
  tp.send_line(TOGGLE_MUTE_ON);
  EXPECT_EQ(qb.read_frame(LINE_TIMEOUT), toggle_frame("toggle_mute", "on"));
  expect_tp_lines({state_line("mute", "active")});
  close_and_expect_clean_exit();
}

TEST_F(Session, PushToTalkKeepsTheMicrophoneOpenForASecond) {
  ASSERT_NO_FATAL_FAILURE(start_and_link(own_log_file()));
  const auto down = Clock::now();
  tp.send_line(hold_line("down", PUSH_TO_TALK));
  EXPECT_EQ(qb.read_frame(LINE_TIMEOUT), toggle_frame("toggle_mute", "off"));
  expect_tp_lines({state_line("mute", "inactive")});
  tp.send_line(hold_line("up", PUSH_TO_TALK));
  EXPECT_EQ(qb.read_frame(LINE_TIMEOUT), toggle_frame("toggle_mute", "on"));
  const auto held = std::chrono::duration<double>(Clock::now() - down).count();
  // The plugin timed its second from after our down line left, so no scheduler makes it less.
  EXPECT_GE(held, 1.0);
  EXPECT_LT(held, 5.0);
  expect_tp_lines({state_line("mute", "active")});
  close_and_expect_clean_exit();
}

TEST_F(Session, TouchPortalClosingTheConnectionEndsTheRunWithStatusZero) {
  ASSERT_NO_FATAL_FAILURE(start_and_link(own_log_file()));
  tp.close_connection();
  const auto status = plugin->wait_for_exit(EXIT_TIMEOUT);
  ASSERT_TRUE(status) << plugin->output();
  EXPECT_EQ(*status, 0) << plugin->output();
}

// Touch Portal reads the plugin's standard output into its log; when Touch Portal dies, the
// reader goes. Writing a log line then fails, and must neither kill the plugin (SIGPIPE) nor
// keep it from closing the link to QuellBox properly.
TEST_F(Session, StandardOutputsReaderGoingAwayEndsNothing) {
  ASSERT_NO_FATAL_FAILURE(start_and_link(own_log_file()));
  plugin->close_output();
  tp.send_line(TOGGLE_MUTE_ON);  // the plugin goes on working...
  EXPECT_EQ(qb.read_frame(LINE_TIMEOUT), toggle_frame("toggle_mute", "on"));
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
  ChildProcess plugin(own_log_file().command);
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

struct Launcher {
  const char* name;
  bool through_cmd;
};

void PrintTo(const Launcher& launcher, std::ostream* out) {
  *out << launcher.name;
}

class WindowsStart : public Session, public testing::WithParamInterface<Launcher> {};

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
  // With no arguments, the plugin logs beside its program.
  const auto log_file = windows_path(plugins / "QuellBox" / LOG_FILE_NAME);
  ASSERT_NO_FATAL_FAILURE(start_and_link({.command = start, .log_file = log_file})) << line;
  close_and_expect_clean_exit();
  const std::string started = GetParam().through_cmd
                                  ? "cmd.exe"
                                  : windows_path(plugins / "QuellBox" / "quellbox-plugin.exe");
  EXPECT_NE(plugin->output().find("start-command: started "), std::string::npos)
      << plugin->output();
  EXPECT_NE(plugin->output().find(started), std::string::npos) << plugin->output();
}

INSTANTIATE_TEST_SUITE_P(Launchers, WindowsStart,
                         testing::Values(Launcher{"CreateProcess", false}, Launcher{"cmd", true}),
                         [](const auto& launcher) { return std::string(launcher.param.name); });

// Runs this program again inside new user, network, PID and mount namespaces with loopback up.
[[noreturn]] void reenter_in_namespace(const std::vector<std::string>& args) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<std::string> argv = {
      "unshare",
      "--map-root-user",
      "--net",
      "--pid",
      "--mount",
      "--fork",
      "--mount-proc",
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
  for (auto& word : plugin_command()) {
    std::error_code not_a_file;
    if (std::filesystem::is_regular_file(word, not_a_file))
      word = std::filesystem::absolute(word).string();
  }
  if (!plugin_command().empty() && std::getenv(IN_NAMESPACE) == nullptr) reenter_in_namespace(args);
  // Wine runs keep their prefixes and wineserver sockets under TMPDIR, and the scenarios their
  // folders: one folder for this process, removed at the end.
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
