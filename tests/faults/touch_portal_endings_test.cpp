// Every way Touch Portal can end a run, in every phase the plugin can be in: the run ends well
// within the second Touch Portal allows, with the status and log lines of that ending, the
// QuellBox link closed, and every thread of the run gone.
#include <algorithm>
#include <string>

#include "plugin_run.hpp"
#include "process_probe.hpp"

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

enum class Phase { before_info, connected, connection_attempt, reconnection_wait, pacing_sleep };
using Ending = PluginRun::Ending;

constexpr std::string_view THIRTY_SECONDS = R"([{"Reconnection interval in seconds":"30"}])";

// Brings the run into `phase`.
void enter(PluginRun& run, Phase phase) {
  switch (phase) {
    case Phase::before_info:
      ASSERT_TRUE(run.tp.wait_for_plugin());
      ASSERT_EQ(run.tp.read_line(), PAIR_REQUEST);
      return;
    case Phase::connected:
      return run.pair_and_open(THIRTY_SECONDS);
    case Phase::connection_attempt:
      run.qb.set_handshake_hang(true);
      run.pair(THIRTY_SECONDS);
      // The attempt has its TCP connection and waits for an answer that never comes.
      ASSERT_TRUE(eventually([&] { return run.qb.tcp_accepts() > 0; }));
      return;
    case Phase::reconnection_wait:
      run.qb.stop();
      run.pair(THIRTY_SECONDS);
      ASSERT_TRUE(
          run.log->wait_for("debug|QuellBox connection attempt failed: Connection refused"));
      return;
    case Phase::pacing_sleep:
      run.pair_and_open(THIRTY_SECONDS);
      run.tp.send_line(hold_line("down", PUSH_TO_TALK));
      ASSERT_EQ(run.qb.read_frame(), frame("toggle_mute", R"("state": "off")"));
      run.tp.send_line(hold_line("up", PUSH_TO_TALK));
      // The release now waits out the rest of the second before muting.
      ASSERT_TRUE(run.log->wait_for("debug|onHold_up: " + std::string(PUSH_TO_TALK)));
      return;
  }
}

std::ptrdiff_t position(const std::vector<std::string>& lines, std::string_view line) {
  const auto found = std::find(lines.begin(), lines.end(), line);
  return found == lines.end() ? -1 : found - lines.begin();
}

constexpr const char* PHASE_NAMES[] = {"BeforeInfo", "Connected", "DuringAConnectionAttempt",
                                       "DuringAThirtySecondReconnectionWait",
                                       "DuringAPushToTalkPacingSleep"};
constexpr const char* ENDING_NAMES[] = {"ClosePlugin", "SocketClosed", "OversizedLine", "Sigterm",
                                        "Sigint"};

void PrintTo(Phase phase, std::ostream* os) {
  *os << PHASE_NAMES[static_cast<int>(phase)];
}

class TouchPortalEnds : public ::testing::TestWithParam<std::tuple<Phase, Ending>> {};

TEST_P(TouchPortalEnds, TheRunEndsPromptlyAndCompletely) {
  const auto [phase, ending] = GetParam();
  const std::size_t threads_before = thread_count_at_rest();
  {
    PluginRun run;
    enter(run, phase);
    if (HasFatalFailure()) return;

    const auto asked = Clock::now();
    run.end(ending);
    ASSERT_TRUE(run.wait_stopped(5s));
    run.main_thread.join();
    run.plugin.reset();  // what main() does next: joins the handlers and the link
    const auto ended = Clock::now() - asked;
    EXPECT_LT(ended, 1s) << std::chrono::duration<double>(ended).count() << " s";
    // Waiting out the pacing would take about a second from the press.
    if (phase == Phase::pacing_sleep) {
      EXPECT_LT(ended, 700ms);
    }

    const auto lines = run.log->lines();
    const auto stopped = position(lines, "info|QuellBox stopped.");
    EXPECT_NE(stopped, -1);
    if (ending == Ending::oversized_line) {
      EXPECT_EQ(run.status, -1);
      const auto failure = position(lines,
                                    "error|Exception in TP Client:\nstd::runtime_error: Touch "
                                    "Portal sent a line longer than 4194304 bytes");
      EXPECT_NE(failure, -1);
      EXPECT_LT(failure, stopped);
      EXPECT_EQ(position(lines, "info|TP Client closed."), -1);
    } else {
      EXPECT_EQ(run.status, 0);
      const auto closed = position(lines, "info|TP Client closed.");
      EXPECT_NE(closed, -1);
      EXPECT_LT(closed, stopped);
    }
    EXPECT_TRUE(run.tp.wait_for_plugin_close());

    // The link is closed, whatever it was doing.
    switch (phase) {
      case Phase::connected:
      case Phase::pacing_sleep:
        EXPECT_TRUE(run.qb.wait_for_client_gone());
        EXPECT_EQ(run.qb.last_close_code(), 1000);
        break;
      case Phase::connection_attempt:
        eventually([&] { return run.qb.abandoned_handshakes() > 0; });
        EXPECT_EQ(run.qb.abandoned_handshakes(), 1);
        break;
      case Phase::before_info:
      case Phase::reconnection_wait:
        break;
    }
    EXPECT_EQ(run.qb.connections(), phase == Phase::connected || phase == Phase::pacing_sleep);
  }
  EXPECT_TRUE(threads_back_to(threads_before))
      << thread_count() << " threads, " << threads_before << " before the run";
}

std::string name_of(const ::testing::TestParamInfo<std::tuple<Phase, Ending>>& info) {
  return std::string(ENDING_NAMES[static_cast<int>(std::get<1>(info.param))]) +
         PHASE_NAMES[static_cast<int>(std::get<0>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TouchPortalEnds,
    ::testing::Combine(
        ::testing::Values(Phase::before_info, Phase::connected, Phase::connection_attempt,
                          Phase::reconnection_wait, Phase::pacing_sleep),
        ::testing::Values(Ending::close_plugin, Ending::socket_closed, Ending::oversized_line)),
    name_of);

// Lines far larger than any real message but under the cap are passed over one by one, the
// memory they took is given back, and the run goes on.
TEST(TouchPortalFlood, HugeLinesUnderTheCapArePassedOverWithMemoryBounded) {
  constexpr int LINE_COUNT = 16;
  const std::string huge((std::size_t{7} << 19) + 1, 'x');  // 3.5 MiB, not JSON
  // At info: the test's log capture would keep each line whole at debug (the plugin's own log
  // cuts every value at 1 KiB).
  RunOptions at_info;
  at_info.plugin_log_level = spdlog::level::info;
  PluginRun run(at_info);
  run.pair_and_open();
  run.tp.send_line(huge);  // the first one sizes the buffers
  ASSERT_TRUE(
      run.log->wait_for("warning|Ignoring Touch Portal message: not JSON: "
                        "[json.exception.parse_error.101] parse error at line 1, "
                        "column 1: syntax error while parsing value - invalid literal; "
                        "last read: 'x'"));
  const auto before = resident_bytes();
  for (int i = 0; i < LINE_COUNT; ++i)
    run.tp.send_line(huge);
  run.tp.send_line(action_line("quellbox.action.leave_meeting"));
  EXPECT_EQ(run.qb.read_frame(10s), frame("leave_meeting"));
  const auto after = resident_bytes();
  EXPECT_EQ(run.log->count("warning|Ignoring Touch Portal message: not JSON: "
                           "[json.exception.parse_error.101] parse error at line 1, column 1: "
                           "syntax error while parsing value - invalid literal; last read: 'x'"),
            static_cast<std::size_t>(LINE_COUNT + 1));
  if (RESIDENT_MEMORY_TRACKS_THE_HEAP) {
    EXPECT_LT(after, before + (std::size_t{20} << 20))
        << "resident " << before << " -> " << after << " bytes after " << LINE_COUNT
        << " lines of 3.5 MiB";
  }
  EXPECT_EQ(run.status, PluginRun::STILL_RUNNING);
}

}  // namespace
}  // namespace testing_support
