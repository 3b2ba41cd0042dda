// Push-to-talk on the wire: unmute on press, mute on release, the microphone open for at least
// a second as QuellBox sees it. Timings have wide margins so they hold on a loaded machine.
#include "plugin_run.hpp"

namespace testing_support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class PushToTalk : public ::testing::Test {
 protected:
  void SetUp() override { run.pair_and_open(); }

  void press() {
    press_again();
    EXPECT_EQ(run.tp.read_line(), state_line("mute", "inactive"));
  }

  // A press while Touch Portal already shows "inactive": only the unmute goes out.
  void press_again() {
    run.tp.send_line(hold_line("down", PUSH_TO_TALK));
    EXPECT_EQ(run.qb.read_frame(), frame("toggle_mute", R"("state": "off")"));
  }

  // Sends the release; returns how long after it the mute command arrived.
  Clock::duration release() {
    const auto sent = Clock::now();
    run.tp.send_line(hold_line("up", PUSH_TO_TALK));
    EXPECT_EQ(run.qb.read_frame(), frame("toggle_mute", R"("state": "on")"));
    const auto arrived = Clock::now() - sent;
    EXPECT_EQ(run.tp.read_line(), state_line("mute", "active"));
    return arrived;
  }

  PluginRun run;
};

TEST_F(PushToTalk, AShortTapKeepsTheMicrophoneOpenForASecond) {
  const auto pressed = Clock::now();
  press();
  std::this_thread::sleep_until(pressed + 200ms);
  release();
  const auto open = Clock::now() - pressed;
  EXPECT_GE(open, 950ms);
  EXPECT_LT(open, 2500ms);
}

TEST_F(PushToTalk, ALongHoldMutesAtOnceOnRelease) {
  press();
  std::this_thread::sleep_for(1500ms);
  EXPECT_LT(release(), 400ms);
}

TEST_F(PushToTalk, AReleaseWithoutAPressMutesAtOnce) {
  EXPECT_LT(release(), 400ms);
}

TEST_F(PushToTalk, EachReleaseMeasuresFromTheLatestPress) {
  press();
  std::this_thread::sleep_for(1200ms);
  const auto second_press = Clock::now();
  press_again();
  release();  // its "active" is the next line: the second press repeated no "inactive"
  EXPECT_GE(Clock::now() - second_press, 950ms);
}

TEST_F(PushToTalk, HoldEventsOfOtherIdsAreIgnored) {
  run.tp.send_line(hold_line("down", "quellbox.action.toggle_mute"));
  run.tp.send_line(hold_line("up", "quellbox.action.leave_meeting"));
  run.tp.send_line(R"({"type":"down"})");
  run.tp.send_line(R"({"type":"up","actionId":5})");
  EXPECT_TRUE(run.log->wait_for("debug|onHold_up: 5"));
  run.expect_quiet();
}

TEST_F(PushToTalk, APressWhileQuellBoxIsDownLeavesTheMirror) {
  run.qb.stop();
  run.expect_lines(disconnected_lines_changing({}));  // the states still show the pairing's
  run.tp.send_line(hold_line("down", PUSH_TO_TALK));
  run.tp.send_line(hold_line("up", PUSH_TO_TALK));
  run.expect_quiet(1300ms);
}

TEST_F(PushToTalk, ClosePluginDuringThePacingEndsPromptly) {
  press();
  run.tp.send_line(hold_line("up", PUSH_TO_TALK));
  std::this_thread::sleep_for(100ms);  // the release's mute waits on its timer now
  const auto asked = Clock::now();
  run.tp.send_line(CLOSE_PLUGIN);
  ASSERT_TRUE(run.wait_stopped());
  run.plugin.reset();  // the loop has ended, the pacing timer's wait with it
  EXPECT_LT(Clock::now() - asked, 500ms);
  EXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace testing_support
