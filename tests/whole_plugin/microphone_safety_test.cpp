// The microphone is never left open by push-to-talk: every way the run ends mutes what a press
// opened, a newer press keeps the microphone open against an older release, and a mute that
// QuellBox missed while it was away reaches it when it is back. Real sockets, exact frames.
#include <csignal>

#include "plugin_run.hpp"

namespace testing_support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view THIRTY_SECONDS = R"([{"Reconnection interval in seconds":"30"}])";

const std::string UNMUTE_FRAME = frame("toggle_mute", R"("state": "off")");
const std::string MUTE_FRAME = frame("toggle_mute", R"("state": "on")");
const std::string MUTE_SENT =
    "debug|QuellBox sending websocket action: toggle_mute, message: " + MUTE_FRAME;

std::string hold_record(std::string_view type) {
  return "debug|onHold_" + std::string(type) + ": " + std::string(PUSH_TO_TALK);
}

// A press while Touch Portal already shows "inactive": only the unmute goes out.
void press_again(PluginRun& run) {
  run.tp.send_line(hold_line("down", PUSH_TO_TALK));
  EXPECT_EQ(run.qb.read_frame(), UNMUTE_FRAME);
}

void press(PluginRun& run) {
  press_again(run);
  EXPECT_EQ(run.tp.read_line(), state_line("mute", "inactive"));
}

void release(PluginRun& run) {
  run.tp.send_line(hold_line("up", PUSH_TO_TALK));
}

void expect_muted(PluginRun& run) {
  EXPECT_EQ(run.qb.read_frame(), MUTE_FRAME);
  EXPECT_EQ(run.tp.read_line(), state_line("mute", "active"));
}

// ---- Every ending mutes what push-to-talk opened, before the link's close ------------------

enum class Moment { held, release_pacing };
using Ending = PluginRun::Ending;

constexpr const char* MOMENT_NAMES[] = {"WhileHeld", "WhileTheReleaseWaitsOutThePacing"};
constexpr const char* ENDING_NAMES[] = {"ClosePlugin", "TouchPortalClosesItsSocket",
                                        "OversizedLine", "Sigterm", "Sigint"};

void PrintTo(Moment moment, std::ostream* os) {
  *os << MOMENT_NAMES[static_cast<int>(moment)];
}

class ShutdownMutes : public ::testing::TestWithParam<std::tuple<Moment, Ending>> {};

TEST_P(ShutdownMutes, TheMuteReachesQuellBoxBeforeTheCloseWithinHalfASecond) {
  const auto [moment, ending] = GetParam();
  PluginRun run;
  run.pair_and_open(THIRTY_SECONDS);
  press(run);
  if (moment == Moment::release_pacing) {
    release(run);
    ASSERT_TRUE(run.log->wait_for(hold_record("up")));
    std::this_thread::sleep_for(50ms);  // the release waits out its pacing now
  }

  const auto asked = Clock::now();
  run.end(ending);
  EXPECT_EQ(run.qb.read_frame(), MUTE_FRAME);
  const auto muted = Clock::now() - asked;
  // The close frame comes after every frame sent before it, the mute's included.
  EXPECT_TRUE(run.qb.wait_for_client_gone());
  EXPECT_EQ(run.qb.last_close_code(), 1000);
  ASSERT_TRUE(run.wait_stopped());
  run.main_thread.join();
  run.plugin.reset();  // joins every handler, a woken release's included
  const auto ended = Clock::now() - asked;
  EXPECT_LT(muted, 500ms) << std::chrono::duration<double>(muted).count() << " s";
  EXPECT_LT(ended, 500ms) << std::chrono::duration<double>(ended).count() << " s";

  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.qb.drain(), std::vector<std::string>{});
  EXPECT_EQ(run.log->count(MUTE_SENT), 1u);
  EXPECT_FALSE(
      run.log->contains("error|Exception in onHold_up handler: QuellBox websocket is "
                        "not connected"));
  EXPECT_EQ(run.log->contains("warning|Caught termination signal, exiting."),
            ending == Ending::sigterm);
  EXPECT_EQ(run.log->contains("warning|Caught keyboard interrupt, exiting."),
            ending == Ending::sigint);
}

std::string name_of(const ::testing::TestParamInfo<std::tuple<Moment, Ending>>& info) {
  return std::string(ENDING_NAMES[static_cast<int>(std::get<1>(info.param))]) +
         MOMENT_NAMES[static_cast<int>(std::get<0>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(MicrophoneSafety, ShutdownMutes,
                         ::testing::Combine(::testing::Values(Moment::held, Moment::release_pacing),
                                            ::testing::Values(Ending::close_plugin,
                                                              Ending::socket_closed,
                                                              Ending::sigterm, Ending::sigint)),
                         name_of);

// A run that push-to-talk never unmuted ends without a mute.
TEST(ShutdownMutesNothing, AfterPushToTalkHasMuted) {
  PluginRun run;
  run.pair_and_open(THIRTY_SECONDS);
  press(run);
  std::this_thread::sleep_for(1100ms);
  release(run);
  expect_muted(run);
  run.tp.send_line(CLOSE_PLUGIN);
  EXPECT_TRUE(run.qb.wait_for_client_gone());
  ASSERT_TRUE(run.wait_stopped());
  EXPECT_EQ(run.qb.drain(), std::vector<std::string>{});
  EXPECT_EQ(run.log->count(MUTE_SENT), 1u);
}

// ---- A newer press overtakes an older release ----------------------------------------------

class NewerPress : public ::testing::Test {
 protected:
  void SetUp() override { run.pair_and_open(THIRTY_SECONDS); }
  PluginRun run;
};

TEST_F(NewerPress, TapThenHoldKeepsTheMicrophoneOpenForTheWholeHold) {
  const auto start = Clock::now();
  std::this_thread::sleep_until(start + 60ms);
  press(run);
  std::this_thread::sleep_until(start + 260ms);
  release(run);
  std::this_thread::sleep_until(start + 560ms);
  press_again(run);
  // The tap's release would have muted at about 1.06 s.
  const auto quiet_until = start + 1800ms;
  EXPECT_EQ(run.qb.read_frame(
                std::chrono::duration_cast<std::chrono::milliseconds>(quiet_until - Clock::now())),
            std::nullopt);
  EXPECT_EQ(run.tp.drain(), std::vector<std::string>{});
  release(run);  // more than a second after the hold began: mutes at once
  expect_muted(run);
  run.expect_quiet(300ms);
  EXPECT_EQ(run.log->count(MUTE_SENT), 1u);
}

TEST_F(NewerPress, TwoQuickTapsEndMutedPacedFromTheSecondPress) {
  press(run);
  release(run);
  const auto second = Clock::now();
  press_again(run);
  release(run);
  expect_muted(run);  // its "active" is the next line: the second press repeated no "inactive"
  EXPECT_GE(Clock::now() - second, 950ms);
  run.expect_quiet(300ms);
  EXPECT_EQ(run.log->count(MUTE_SENT), 1u);
}

// ---- A mute owed while QuellBox was away ---------------------------------------------------

class OwedMute : public ::testing::Test {
 protected:
  void SetUp() override { run.pair_and_open(); }  // reconnects every 0.2 s

  // QuellBox goes away with push-to-talk unmuted; the release finds the link down.
  void release_during_an_outage() {
    press(run);
    run.qb.stop();
    run.expect_lines(disconnected_lines_changing({"mute"}));
    release(run);
    ASSERT_TRUE(run.log->wait_for(
        "error|Exception in onHold_up handler: QuellBox websocket is not connected"));
  }

  // Identify and the list request, and what follows them on the same open.
  void expect_reopened_with_mute() {
    ASSERT_TRUE(run.qb.wait_for_client());
    EXPECT_EQ(run.qb.read_frame(), frame("identify"));
    EXPECT_EQ(run.qb.read_frame(), frame("list-custom-actions"));
    EXPECT_EQ(run.qb.read_frame(), MUTE_FRAME);
    EXPECT_EQ(run.tp.read_line(), state_line("mute", "active"));
    EXPECT_EQ(run.tp.read_line(), connection_status_line("Connected"));
  }

  PluginRun run;
};

TEST_F(OwedMute, IsSentOnceRightAfterTheReconnectionsIdentifyAndListRequest) {
  release_during_an_outage();
  run.qb.start();
  expect_reopened_with_mute();
  run.expect_quiet(300ms);
  // Owed once: the next reconnection sends nothing more.
  run.qb.drop_client();
  run.expect_lines(disconnected_lines_changing({"mute"}));  // "active" before
  run.expect_link_opened();
  run.expect_quiet(300ms);
  EXPECT_EQ(run.log->count(MUTE_SENT), 2u);  // the failed release's and the owed one
}

TEST_F(OwedMute, IsNotSentWhilePushToTalkIsHeldWhoseReleaseMutesInstead) {
  release_during_an_outage();
  run.tp.send_line(hold_line("down", PUSH_TO_TALK));  // fails: QuellBox is away, nothing replayed
  ASSERT_TRUE(run.log->wait_for(
      "error|Exception in onHold_down handler: QuellBox websocket is not connected"));
  const auto pressed = Clock::now();
  run.qb.start();
  run.expect_link_opened();
  run.expect_quiet(300ms);
  release(run);
  expect_muted(run);
  EXPECT_GE(Clock::now() - pressed, 950ms);  // paced from the press held through the outage
  run.expect_quiet(300ms);
}

TEST_F(OwedMute, APressWhoseUnmuteNeverWentOutOwesNothing) {
  run.qb.stop();
  run.expect_lines(disconnected_lines_changing({}));  // the states still show the pairing's
  run.tp.send_line(hold_line("down", PUSH_TO_TALK));
  release(run);
  ASSERT_TRUE(run.log->wait_for(
      "error|Exception in onHold_up handler: QuellBox websocket is not connected"));
  run.qb.start();
  run.expect_link_opened();
  run.expect_quiet(300ms);
}

}  // namespace
}  // namespace testing_support
