// Every way Touch Portal can end a run, in every phase the plugin can be in, and an interrupt
// and a Touch Portal that is not there: the run ends well within the second Touch Portal allows,
// with the status and log lines of that ending, what Touch Portal is sent before it goes, the
// QuellBox link closed, and every thread of the run gone.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "plugin_run.hpp"
#include "process_probe.hpp"

namespace testing_support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum class Phase {
  before_info,
  connected,
  connection_attempt,
  reconnection_wait,
  pacing_sleep,
  in_a_call,                 // connected, the buttons showing a muted microphone in a call
  touch_portal_unreachable,  // nothing listens where the plugin looks for Touch Portal
};
using Ending = PluginRun::Ending;

constexpr std::string_view THIRTY_SECONDS = R"([{"Reconnection interval in seconds":"30"}])";

RunOptions options_for(Phase phase) {
  RunOptions options;
  if (phase == Phase::touch_portal_unreachable) {
    FakeTouchPortal gone;
    options.touch_portal_port = gone.port();
  }
  return options;
}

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
    case Phase::in_a_call:
      run.pair_and_open(THIRTY_SECONDS);
      run.qb.send_text(R"({"action":"update-status","mute":"active","call":"active"})");
      run.expect_lines({state_line("mute", "active"), state_line("call", "active"),
                        state_line("video", "inactive"), state_line("record", "inactive"),
                        state_line("share", "inactive")});
      return;
    case Phase::touch_portal_unreachable:
      return;
  }
}

// Touch Portal keeps showing what a plugin last published after it has gone: a run that showed
// a call shows the disconnected states before it goes, but for what Touch Portal holds already.
std::vector<std::string> farewell_from_a_call() {
  std::vector<std::string> farewell = disconnected_lines();
  std::erase(farewell, state_line("control", "system"));
  return farewell;
}

struct Row {
  Phase phase;
  std::optional<Ending> ending;  // none: the run ends by itself
  // From the ending until main() has returned and Touch Portal's socket is closed.
  std::chrono::milliseconds within = 1s;
  // What Touch Portal is sent from the ending on, and nothing more; none: not looked at.
  std::optional<std::vector<std::string>> farewell = std::nullopt;
};

const Row ROWS[] = {
    {Phase::before_info, Ending::close_plugin, 1s, std::vector<std::string>{}},
    {Phase::before_info, Ending::socket_closed},
    {Phase::before_info, Ending::oversized_line},
    {Phase::connected, Ending::close_plugin, 400ms},
    {Phase::connected, Ending::socket_closed},
    {Phase::connected, Ending::oversized_line},
    {Phase::connected, Ending::sigint},
    {Phase::connection_attempt, Ending::close_plugin},
    {Phase::connection_attempt, Ending::socket_closed},
    {Phase::connection_attempt, Ending::oversized_line},
    {Phase::reconnection_wait, Ending::close_plugin, 400ms},
    {Phase::reconnection_wait, Ending::socket_closed},
    {Phase::reconnection_wait, Ending::oversized_line},
    {Phase::pacing_sleep, Ending::close_plugin},
    {Phase::pacing_sleep, Ending::socket_closed},
    {Phase::pacing_sleep, Ending::oversized_line},
    {Phase::in_a_call, Ending::close_plugin, 500ms, farewell_from_a_call()},
    {Phase::touch_portal_unreachable, std::nullopt},
};

// How each ending shows: the run's status, the log record of the ending itself (before "QuellBox
// stopped.", or just before it), and whether the Touch Portal client logs a close.
struct Outcome {
  int status;
  ::testing::Matcher<std::string> record;
  bool client_closed;
  bool record_just_before_the_stop = false;  // nothing of the run is left to log after it
};

Outcome outcome_of(std::optional<Ending> ending) {
  using ::testing::Eq;
  using ::testing::StartsWith;
  if (!ending) return {-1, StartsWith("error|Exception in TP Client:\n"), false, true};
  switch (*ending) {
    case Ending::oversized_line:
      return {-1,
              Eq("error|Exception in TP Client:\nstd::runtime_error: Touch Portal sent a line "
                 "longer than 4194304 bytes"),
              false};
    case Ending::sigint:
      return {0, Eq("warning|Caught keyboard interrupt, exiting."), false};
    case Ending::sigterm:
      return {0, Eq("warning|Caught termination signal, exiting."), false};
    case Ending::close_plugin:
    case Ending::socket_closed:
      break;
  }
  return {0, Eq("info|TP Client closed."), true};
}

std::ptrdiff_t position(const std::vector<std::string>& lines,
                        const ::testing::Matcher<std::string>& line) {
  const auto found =
      std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return line.Matches(l); });
  return found == lines.end() ? -1 : found - lines.begin();
}

constexpr const char* PHASE_NAMES[] = {"BeforeInfo",
                                       "Connected",
                                       "DuringAConnectionAttempt",
                                       "DuringAThirtySecondReconnectionWait",
                                       "DuringAPushToTalkPacingSleep",
                                       "InACall",
                                       "WhenTouchPortalIsUnreachable"};
constexpr const char* ENDING_NAMES[] = {"ClosePlugin", "SocketClosed", "OversizedLine", "Sigterm",
                                        "Sigint"};

std::string name_of(const Row& row) {
  return std::string(row.ending ? ENDING_NAMES[static_cast<int>(*row.ending)] : "OnItsOwn") +
         PHASE_NAMES[static_cast<int>(row.phase)];
}

void PrintTo(const Row& row, std::ostream* os) {
  *os << name_of(row);
}

class TouchPortalEnds : public ::testing::TestWithParam<Row> {};

TEST_P(TouchPortalEnds, TheRunEndsPromptlyAndCompletely) {
  const Row& row = GetParam();
  const Phase phase = row.phase;
  const Outcome expected = outcome_of(row.ending);
  const bool paired = phase != Phase::touch_portal_unreachable;
  const std::size_t threads_before = thread_count_at_rest();
  {
    PluginRun run(options_for(phase));
    enter(run, phase);
    if (HasFatalFailure()) return;

    const auto asked = Clock::now();
    if (row.ending) run.end(*row.ending);
    if (row.farewell) run.expect_lines(*row.farewell);
    ASSERT_TRUE(run.wait_stopped(5s));
    if (paired) {
      EXPECT_TRUE(run.tp.wait_for_plugin_close());
    }
    const auto closed = Clock::now() - asked;
    EXPECT_LT(closed, row.within) << std::chrono::duration<double>(closed).count() << " s";
    run.main_thread.join();
    run.plugin.reset();  // what main() does next: joins the handlers and the link
    const auto ended = Clock::now() - asked;
    EXPECT_LT(ended, 1s) << std::chrono::duration<double>(ended).count() << " s";
    // Waiting out the pacing would take about a second from the press.
    if (phase == Phase::pacing_sleep) {
      EXPECT_LT(ended, 700ms);
    }
    if (row.farewell) {
      EXPECT_EQ(run.tp.drain(), std::vector<std::string>{});
    }

    EXPECT_EQ(run.status, expected.status);
    const auto lines = run.log->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "info|QuellBox stopped.");
    const auto stopped = static_cast<std::ptrdiff_t>(lines.size()) - 1;
    const auto record = position(lines, expected.record);
    EXPECT_NE(record, -1);
    EXPECT_LT(record, stopped);
    if (expected.record_just_before_the_stop) {
      EXPECT_EQ(record, stopped - 1);
    }
    EXPECT_EQ(position(lines, ::testing::Eq("info|TP Client closed.")) != -1,
              expected.client_closed);

    // The link is closed, whatever it was doing.
    switch (phase) {
      case Phase::connected:
      case Phase::pacing_sleep:
      case Phase::in_a_call:
        EXPECT_TRUE(run.qb.wait_for_client_gone());
        EXPECT_EQ(run.qb.last_close_code(), 1000);
        break;
      case Phase::connection_attempt:
        eventually([&] { return run.qb.abandoned_handshakes() > 0; });
        EXPECT_EQ(run.qb.abandoned_handshakes(), 1);
        break;
      case Phase::before_info:
      case Phase::reconnection_wait:
      case Phase::touch_portal_unreachable:
        break;
    }
    EXPECT_EQ(run.qb.connections(), phase == Phase::connected || phase == Phase::pacing_sleep ||
                                        phase == Phase::in_a_call);
  }
  EXPECT_TRUE(threads_back_to(threads_before))
      << thread_count() << " threads, " << threads_before << " before the run";
}

std::string test_name(const ::testing::TestParamInfo<Row>& param) {
  return name_of(param.param);
}

INSTANTIATE_TEST_SUITE_P(Faults, TouchPortalEnds, ::testing::ValuesIn(ROWS), test_name);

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
