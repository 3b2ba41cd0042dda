// Push-to-talk alone, on a clock the test moves: what QuellBox is sent and Touch Portal told
// for each press and release, and when each release's mute goes out. No sockets, no real
// seconds.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "log_capture.hpp"
#include "part_fakes.hpp"
#include "plugin/push_to_talk.hpp"
#include "plugin/status_mirror.hpp"
#include "wire_text.hpp"

namespace testing_support {
namespace {

using namespace std::chrono_literals;

// The state names the mute, not the microphone: "off" opens it and "on" closes it.
const std::string UNMUTE_FRAME = frame("toggle_mute", R"("state": "off")");
const std::string MUTE_FRAME = frame("toggle_mute", R"("state": "on")");
const std::string SHOWS_UNMUTED = "state quellbox.state.mute=inactive";
const std::string SHOWS_MUTED = "state quellbox.state.mute=active";

class PushToTalkPacing : public ::testing::Test {
 protected:
  // Reading empties the recorder: a second call in the same test returns just the frames sent
  // after the first.
  std::vector<std::string> sent() { return quellbox.take(); }
  std::vector<std::string> shown() { return touch_portal.take(); }

  std::shared_ptr<LogCapture> log = std::make_shared<LogCapture>();
  std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("ptt", log);
  parts::QuellBoxRecorder quellbox;
  parts::TouchPortalRecorder touch_portal;
  FakeTimers clock;
  quellbox::StatusMirror mirror{touch_portal, logger};
  quellbox::PushToTalk ptt{quellbox, mirror, logger, clock};
};

TEST_F(PushToTalkPacing, ATapKeepsTheMicrophoneOpenForTheRestOfTheSecond) {
  ptt.press();
  clock.advance(200ms);
  ptt.release();
  EXPECT_EQ(sent(), std::vector<std::string>{UNMUTE_FRAME});
  clock.advance(799ms);
  EXPECT_TRUE(sent().empty());
  clock.advance(1ms);
  EXPECT_EQ(sent(), std::vector<std::string>{MUTE_FRAME});
  EXPECT_EQ(shown(), (std::vector<std::string>{SHOWS_UNMUTED, SHOWS_MUTED}));
  EXPECT_EQ(clock.armed(), 0u);
}

TEST_F(PushToTalkPacing, AHoldOfASecondOrMoreMutesAtOnce) {
  for (const auto held : {1000ms, 1500ms}) {
    ptt.press();
    clock.advance(held);
    ptt.release();
    EXPECT_EQ(sent(), (std::vector<std::string>{UNMUTE_FRAME, MUTE_FRAME}));
    EXPECT_EQ(clock.armed(), 0u);
  }
}

TEST_F(PushToTalkPacing, AReleaseWithoutAPressMutesAtOnce) {
  ptt.release();
  EXPECT_EQ(clock.armed(), 0u);
  EXPECT_EQ(sent(), std::vector<std::string>{MUTE_FRAME});
}

TEST_F(PushToTalkPacing, ANewHoldDuringATapsPacingStaysOpenUntilItsOwnRelease) {
  ptt.press();
  clock.advance(200ms);
  ptt.release();
  clock.advance(300ms);
  ptt.press();  // held from here: the tap's mute is not sent
  clock.advance(5s);
  EXPECT_EQ(sent(), (std::vector<std::string>{UNMUTE_FRAME, UNMUTE_FRAME}));
  ptt.release();
  EXPECT_EQ(sent(), std::vector<std::string>{MUTE_FRAME});
  EXPECT_EQ(clock.armed(), 0u);
}

TEST_F(PushToTalkPacing, TwoQuickTapsEndMutedOnceAndPacedFromTheSecondPress) {
  ptt.press();
  clock.advance(100ms);
  ptt.release();
  clock.advance(100ms);
  ptt.press();
  clock.advance(100ms);
  ptt.release();
  EXPECT_EQ(sent(), (std::vector<std::string>{UNMUTE_FRAME, UNMUTE_FRAME}));
  clock.advance(899ms);  // past the first press's second
  EXPECT_TRUE(sent().empty());
  clock.advance(1ms);
  EXPECT_EQ(sent(), std::vector<std::string>{MUTE_FRAME});
  clock.advance(5s);
  EXPECT_TRUE(sent().empty());
}

TEST_F(PushToTalkPacing, AMuteThatFoundQuellBoxAwayIsSentOnceWhenItIsBack) {
  ptt.press();
  quellbox.connected = false;
  clock.advance(2s);
  EXPECT_THROW(ptt.release(), peer::NotConnected);
  quellbox.connected = true;
  ptt.send_owed_mute();
  ptt.send_owed_mute();
  EXPECT_EQ(sent(), (std::vector<std::string>{UNMUTE_FRAME, MUTE_FRAME}));
  EXPECT_EQ(shown(), (std::vector<std::string>{SHOWS_UNMUTED, SHOWS_MUTED}));
}

// The paced mute fails on its timer, where no handler is left to throw from: it is reported as
// the release's failure, and owed as well.
TEST_F(PushToTalkPacing, APacedMuteThatFindsQuellBoxAwayIsReportedAndOwed) {
  ptt.press();
  clock.advance(200ms);
  ptt.release();
  quellbox.connected = false;
  clock.advance(800ms);
  EXPECT_TRUE(
      log->contains("error|Exception in onHold_up handler: QuellBox websocket is not connected"));
  quellbox.connected = true;
  ptt.send_owed_mute();
  ptt.send_owed_mute();
  EXPECT_EQ(sent(), (std::vector<std::string>{UNMUTE_FRAME, MUTE_FRAME}));
  EXPECT_EQ(shown(), (std::vector<std::string>{SHOWS_UNMUTED, SHOWS_MUTED}));
}

// The mute owed from an outage is settled by the next press that goes out: that press's own
// release mutes, after its pacing, and QuellBox coming back meanwhile sends nothing sooner.
TEST_F(PushToTalkPacing, APressThatGoesOutSettlesTheMuteOwedBeforeIt) {
  ptt.press();
  quellbox.connected = false;
  clock.advance(2s);
  EXPECT_THROW(ptt.release(), peer::NotConnected);
  quellbox.connected = true;
  ptt.press();
  clock.advance(2ms);
  ptt.release();
  ptt.send_owed_mute();
  EXPECT_EQ(sent(), (std::vector<std::string>{UNMUTE_FRAME, UNMUTE_FRAME}));
  clock.advance(997ms);
  EXPECT_TRUE(sent().empty());
  clock.advance(1ms);
  EXPECT_EQ(sent(), std::vector<std::string>{MUTE_FRAME});
}

// A mute the link took but lost with its connection (still waiting for a socket QuellBox
// did not read) left the microphone open: it is owed. One that went out before the loss is not.
TEST_F(PushToTalkPacing, AMuteLostWithTheConnectionIsOwedAndOneThatWentOutIsNot) {
  logger->set_level(spdlog::level::debug);
  ptt.press();  // ticket 1
  clock.advance(2s);
  ptt.release();  // ticket 2
  ptt.connection_lost(3);
  ptt.send_owed_mute();
  EXPECT_EQ(sent(), (std::vector<std::string>{UNMUTE_FRAME, MUTE_FRAME}));

  ptt.press();  // ticket 3
  clock.advance(2s);
  ptt.release();  // ticket 4
  ptt.connection_lost(4);
  EXPECT_TRUE(log->contains("debug|Push-to-talk's mute was lost with the connection: it is owed"));
  ptt.connection_lost(4);  // said once
  ptt.send_owed_mute();
  ptt.send_owed_mute();
  EXPECT_EQ(sent(), (std::vector<std::string>{UNMUTE_FRAME, MUTE_FRAME, MUTE_FRAME}));
  EXPECT_EQ(shown(), (std::vector<std::string>{SHOWS_UNMUTED, SHOWS_MUTED, SHOWS_UNMUTED,
                                               SHOWS_MUTED, SHOWS_MUTED}));
}

TEST_F(PushToTalkPacing, NoMuteIsOwedWhileHeldAgainNorForAnUnmuteThatNeverWentOut) {
  ptt.press();
  quellbox.connected = false;
  clock.advance(1s);
  EXPECT_THROW(ptt.release(), peer::NotConnected);
  EXPECT_THROW(ptt.press(), peer::NotConnected);  // held again, during the outage
  quellbox.connected = true;
  ptt.send_owed_mute();  // the release to come mutes instead
  EXPECT_EQ(sent(), std::vector<std::string>{UNMUTE_FRAME});
  clock.advance(1s);
  ptt.release();
  EXPECT_EQ(sent(), std::vector<std::string>{MUTE_FRAME});

  // An unmute that never went out opens nothing, so nothing is owed for it.
  quellbox.connected = false;
  EXPECT_THROW(ptt.press(), peer::NotConnected);
  clock.advance(1s);
  EXPECT_THROW(ptt.release(), peer::NotConnected);
  quellbox.connected = true;
  ptt.send_owed_mute();
  EXPECT_TRUE(sent().empty());
}

TEST_F(PushToTalkPacing, StoppingWhileHeldMutesAtOnceAndTheReleaseSendsNothing) {
  ptt.press();
  ptt.stop();
  ptt.stop();
  ptt.release();
  ptt.press();  // stopped: nothing any more
  clock.advance(5s);
  EXPECT_EQ(sent(), (std::vector<std::string>{UNMUTE_FRAME, MUTE_FRAME}));
  EXPECT_EQ(clock.armed(), 0u);
}

TEST_F(PushToTalkPacing, StoppingDuringTheReleasesPacingMutesOnceWithoutWaiting) {
  ptt.press();
  clock.advance(200ms);
  ptt.release();
  ptt.stop();
  EXPECT_EQ(sent(), (std::vector<std::string>{UNMUTE_FRAME, MUTE_FRAME}));
  EXPECT_EQ(clock.armed(), 0u);  // the pacing ended with the stop
  clock.advance(5s);
  EXPECT_TRUE(sent().empty());
}

TEST_F(PushToTalkPacing, StoppingAfterTheMuteSendsNothing) {
  ptt.press();
  clock.advance(1s);
  ptt.release();
  // Discards the unmute and the mute, so that the check below sees only what the stop sends.
  sent();
  ptt.stop();
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace testing_support
