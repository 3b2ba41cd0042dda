// A console that does not keep up: the plugin's standard output is a pipe whoever started it
// reads late, or not at all for a while (Touch Portal busy, a console window paused). The log
// lines that do not fit are dropped and counted; nothing else waits for the pipe: not the
// presses, not the link to QuellBox, not the closing, and no thread piles up behind it.
#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blackbox_run.hpp"
#include "sanitizer_build.hpp"

namespace {

using namespace blackbox;

// Each an error line of about 110 bytes, QuellBox being away: together more than the pipe (64
// KiB) and the log's queue (256 KiB) hold, so lines are dropped. Under AddressSanitizer's
// check of stack use after return, whose fake stack makes each refused press (an exception)
// far slower, fewer that still overflow both.
constexpr int REFUSED_PRESSES = QB_SANITIZER_BUILD ? 4'000 : 10'000;
constexpr int CONNECTED_PRESSES = 1'000;
// What the interval leaves the link to reconnect in, with room for a loaded machine: the
// refused presses are handled first, which under the sanitizers' runtimes, on two cores beside
// another test, takes several seconds. A plugin held by the pipe would not reconnect at all.
constexpr auto RECONNECTION_INTERVAL_SETTING = R"([{"Reconnection interval in seconds":"1"}])";
constexpr auto RECONNECTED_WITHIN = QB_SANITIZER_BUILD ? 30s : 5s;
// Touch Portal ends a plugin half a second after closePlugin; the bound leaves room for noise.
constexpr auto CLOSED_WITHIN = 2s;
// The plugin's threads are fixed (main, the loop, the log writer): a console that held them
// would show as the loop missing its frames, and the count must not grow at all. (Before the
// one loop, a stalled console held a handler thread per refused press: 67 threads once.)
constexpr int THREAD_NOISE = 0;

enum class Reading {
  along,           // the reference: the pipe read all the time
  before_closing,  // left unread, then read while the plugin still runs
  after_closing,   // left unread until the plugin has gone
};

struct ConsoleCase {
  const char* name;
  Reading reading;
};

const std::vector<ConsoleCase> CASES = {
    {"read along", Reading::along},
    {"read late, before closing", Reading::before_closing},
    {"read after closing", Reading::after_closing},
};

struct Figures {
  std::optional<int> threads;  // the plugin's, once every press has been served
  std::chrono::milliseconds closing{};
};

std::string repeated(std::string_view line, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) {
    text += line;
    text += '\n';
  }
  return text;
}

// The end of a long output, for a failure's message.
std::string last_bytes(const std::string& text) {
  constexpr std::size_t SHOWN = 2000;
  return text.size() <= SHOWN ? text : "..." + text.substr(text.size() - SHOWN);
}

// /proc's count for the Linux program; nothing for a Wine run, whose process is the runner.
std::optional<int> thread_count(const ChildProcess& program) {
  if (runs_under_wine()) return std::nullopt;
  std::ifstream status("/proc/" + std::to_string(program.pid()) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return std::nullopt;
}

// QuellBox's frames until `wanted` has come, skipping the mute presses that QuellBox's return
// may let through; false at the deadline.
bool frame_arrives(testing_support::FakeQuellBox& qb, const std::string& wanted,
                   Clock::time_point deadline) {
  const auto mute = toggle_frame("toggle_mute", "on");
  while (Clock::now() < deadline) {
    const auto got = qb.read_frame(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now() + 1ms));
    if (!got) return false;
    if (*got == wanted) return true;
    EXPECT_EQ(*got, mute) << "before " << wanted;
  }
  return false;
}

// Logs a line now and then, by changing the reconnection interval, until the output holds the
// pattern: the pipe takes the next line only once the reader has made room, and a line that
// finds it still full is counted with the others.
bool logs_eventually(PluginRun& run, const std::regex& pattern) {
  const auto deadline = Clock::now() + LINE_TIMEOUT;
  for (int change = 0; Clock::now() < deadline; ++change) {
    run.tp.send_line(R"({"type":"settings","values":[{"Reconnection interval in seconds":")" +
                     std::to_string(2 + change % 2) + R"("}]})");
    std::this_thread::sleep_for(100ms);
    if (std::regex_search(run.plugin->output(), pattern)) return true;
  }
  return false;
}

void drive(Reading reading, Figures& figures) {
  PluginRun run;
  run.qb.stop();  // QuellBox away
  auto launch = own_log_file();
  launch.options.read_output = reading == Reading::along;
  launch.settings_json = RECONNECTION_INTERVAL_SETTING;
  run.start_plugin(launch);
  ASSERT_NO_FATAL_FAILURE(run.pair(launch));

  // The presses QuellBox refuses are handled while the log is stalled; none may hold a thread.
  run.tp.send_raw(repeated(TOGGLE_MUTE_ON, REFUSED_PRESSES));

  // Its return: the link opens at its interval, the log still stalled.
  const auto back = Clock::now();
  run.qb.start();
  ASSERT_TRUE(run.qb.wait_for_client(RECONNECTED_WITHIN)) << run.plugin->output();
  EXPECT_TRUE(frame_arrives(run.qb, frame("identify"), back + RECONNECTED_WITHIN));
  EXPECT_TRUE(frame_arrives(run.qb, frame("list-custom-actions"), back + RECONNECTED_WITHIN));
  EXPECT_FALSE(
      run.tp.read_until(setting_line("Connection status", "Connected"), LINE_TIMEOUT).empty());

  // Every press reaches QuellBox once, as one frame of its own.
  std::string presses;
  std::multiset<std::string> expected;
  for (int press = 0; press < CONNECTED_PRESSES; ++press) {
    const auto name = "press-" + std::to_string(press);
    presses += custom_action_line(name) + "\n";
    expected.insert(custom_action_frame(name));
  }
  run.tp.send_raw(presses);
  std::multiset<std::string> received;
  while (received.size() < expected.size()) {
    const auto got = run.qb.read_frame(LINE_TIMEOUT);
    ASSERT_TRUE(got) << received.size() << " of " << expected.size() << " presses arrived";
    if (*got != toggle_frame("toggle_mute", "on")) received.insert(*got);
  }
  EXPECT_EQ(received, expected);
  figures.threads = thread_count(*run.plugin);

  if (reading == Reading::before_closing) {
    // The next line that fits says how many did not.
    run.plugin->start_reading();
    EXPECT_TRUE(logs_eventually(
        run, std::regex(R"([1-9][0-9]* log lines dropped: the log could not keep up)")))
        << lines_of(run.plugin->output()).size() << " lines read, ending\n"
        << last_bytes(run.plugin->output());
  }

  const auto close_sent = Clock::now();
  run.tp.send_line(CLOSE_PLUGIN);
  const auto status = run.plugin->wait_for_exit(EXIT_TIMEOUT);
  figures.closing =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - close_sent);
  ASSERT_TRUE(status) << "still running " << EXIT_TIMEOUT.count() << " s after closePlugin";
  EXPECT_EQ(*status, 0);
  EXPECT_LT(figures.closing, CLOSED_WITHIN);
  if (reading == Reading::after_closing) {
    // What the pipe took is still there to read, and it is whole lines.
    run.plugin->start_reading();
    run.plugin->wait_for_exit(0ms);  // and for the pipe's end
    const auto output = run.plugin->output();
    EXPECT_FALSE(output.empty());
    EXPECT_TRUE(output.ends_with('\n')) << last_bytes(output);
  }
}

TEST(SlowConsole, NothingWaitsForAPipeReadLate) {
  ASSERT_FALSE(plugin_command().empty()) << "usage: test_blackbox [gtest flags] -- COMMAND...";
  // Nothing on the wires tells when the refused presses have all been served, and a Wine run
  // serves them slowly enough that QuellBox's return may take the later ones: no stall then.
  if (runs_under_wine())
    GTEST_SKIP() << "under Wine, the refused presses are not all served before QuellBox returns";
  std::vector<Figures> figures(CASES.size());
  for (std::size_t i = 0; i < CASES.size(); ++i) {
    SCOPED_TRACE(CASES[i].name);
    ASSERT_NO_FATAL_FAILURE(drive(CASES[i].reading, figures[i]));
    std::cout << "  " << CASES[i].name << ": closed in " << figures[i].closing.count() << " ms";
    if (figures[i].threads) std::cout << ", " << *figures[i].threads << " threads";
    std::cout << "\n";
  }
  // Runs alike end with 6 or 7 threads, as the pool adds a worker for the burst of presses or
  // not; a thread held by the stalled console for each press would be many more.
  const auto& reference = figures.front();
  for (std::size_t i = 1; i < CASES.size(); ++i) {
    if (reference.threads && figures[i].threads) {
      EXPECT_LE(*figures[i].threads, *reference.threads + THREAD_NOISE) << CASES[i].name;
    }
  }
}

}  // namespace
