/*
 * Builds the command lines, folders and paths the scenarios need, and drives one plugin process
 * between the two fakes. The stored command is the base of each launch; a Launch pairs it with the
 * log path the plugin should report. PluginRun then goes in a fixed order: start the process, pair
 * over the Touch Portal fake, open the QuellBox link, and finally close. Each step consumes the
 * lines it expects, so the next one starts reading where it stopped.
 */
#include "blackbox_run.hpp"

#include <unistd.h>
#include <algorithm>
#include <fstream>
#include <sstream>

namespace blackbox {

namespace fs = std::filesystem;

// Empty until main() fills it through this reference; code that takes its last word needs it
// filled first, which Session's SetUp asserts.
std::vector<std::string>& plugin_command() {
  static std::vector<std::string> command;
  return command;
}

bool runs_under_wine() {
  return !plugin_command().empty() && plugin_command().back().ends_with(".exe");
}

std::string windows_path(const fs::path& linux_path) {
  // For example, /tmp/log/a.log becomes Z:\tmp\log\a.log.
  std::string path = "Z:" + linux_path.string();
  std::ranges::replace(path, '/', '\\');
  return path;
}

std::string plugin_path(const fs::path& linux_path) {
  return runs_under_wine() ? windows_path(linux_path) : linux_path.string();
}

fs::path fresh_folder(std::string_view name) {
  std::string path = (fs::temp_directory_path() / (std::string(name) + ".XXXXXX")).string();
  // mkdtemp writes the chosen name over the six X's in place, hence the mutable string.
  if (::mkdtemp(path.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  return path;
}

std::vector<std::string> command_of_copy(const fs::path& folder) {
  auto command = plugin_command();
  const fs::path program = command.back();
  fs::create_directories(folder);
  const fs::path copy = folder / program.filename();
  fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
  // Only the last word changes, so a runner in front of the program stays.
  command.back() = copy.string();
  return command;
}

std::vector<std::string> command_logging_to(const fs::path& log_file,
                                            const std::vector<std::string>& more) {
  auto command = plugin_command();
  command.insert(command.end(), {"--log-file", plugin_path(log_file)});
  command.insert(command.end(), more.begin(), more.end());
  return command;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    // Without a final newline, the rest of the text is the last line. "a\r\n\nb" gives "a", "" and
    // "b"; a newline at the very end adds no empty line.
    const auto end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

std::string read_file(const fs::path& path) {
  // Binary keeps the bytes as written, "\r" included; a file that cannot be opened reads as empty
  // text.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t count_containing(const std::vector<std::string>& lines, std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count_if(
      lines, [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

Launch logging_to(const fs::path& log_file, const std::vector<std::string>& more_arguments) {
  return {.command = command_logging_to(log_file, more_arguments),
          .log_file = plugin_path(log_file)};
}

Launch own_log_file(const std::vector<std::string>& more_arguments) {
  return logging_to(fresh_folder("log") / LOG_FILE_NAME, more_arguments);
}

void PluginRun::start_plugin(const Launch& launch) {
  plugin = std::make_unique<ChildProcess>(launch.command, launch.options);
}

void PluginRun::start_and_link(const Launch& launch) {
  start_plugin(launch);
  // A fatal assertion only leaves the function it is in, so each step is checked here before the
  // next.
  ASSERT_NO_FATAL_FAILURE(pair(launch));
  ASSERT_NO_FATAL_FAILURE(link());
}

void PluginRun::pair(const Launch& launch) {
  ASSERT_TRUE(wait_for_connection()) << plugin->output();
  ASSERT_NO_FATAL_FAILURE(expect_tp_lines({std::string(PAIR_REQUEST)}));
  answer_pairing(launch);
}

void PluginRun::answer_pairing(const Launch& launch) {
  tp.send_info(launch.settings_json);
  expect_tp_lines(testing_support::pairing_lines(launch.log_file));
}

void PluginRun::link() {
  ASSERT_TRUE(qb.wait_for_client(LINE_TIMEOUT)) << plugin->output();
  EXPECT_EQ(qb.read_frame(LINE_TIMEOUT), frame("identify"));
  EXPECT_EQ(qb.read_frame(LINE_TIMEOUT), frame("list-custom-actions"));
  expect_tp_lines({setting_line("Connection status", "Connected")});
}

bool PluginRun::wait_for_connection() {
  const auto deadline = Clock::now() + START_TIMEOUT;
  while (Clock::now() < deadline) {
    // This wait paces the loop; the exit check below only polls, so a plugin that dies early fails
    // without waiting out START_TIMEOUT.
    if (tp.wait_for_plugin(200ms)) return true;
    if (plugin->wait_for_exit(0ms)) return false;
  }
  return false;
}

void PluginRun::expect_tp_lines(const std::vector<std::string>& expected) {
  for (const auto& line : expected) {
    const auto got = tp.read_line(LINE_TIMEOUT);
    ASSERT_TRUE(got) << "no line from the plugin, expected " << line << "\n" << plugin->output();
    // A wrong line is reported and reading goes on; a missing one ends the check.
    EXPECT_EQ(*got, line);
  }
}

void PluginRun::close_and_expect_clean_exit() {
  const auto start = Clock::now();
  tp.send_line(CLOSE_PLUGIN);
  const auto status = plugin->wait_for_exit(EXIT_TIMEOUT);
  ASSERT_TRUE(status) << "still running " << EXIT_TIMEOUT.count() << " s after closePlugin\n"
                      << plugin->output();
  EXPECT_EQ(*status, 0) << plugin->output();
  EXPECT_NE(plugin->output().find("QuellBox stopped."), std::string::npos) << plugin->output();
  // Recorded for the test report only; the limit enforced is EXIT_TIMEOUT.
  testing::Test::RecordProperty(
      "exit_ms",
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
}

}  // namespace blackbox
