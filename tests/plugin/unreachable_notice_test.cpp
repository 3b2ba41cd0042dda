// The unreachable notification alone: a recorder in place of Touch Portal and a clock the test
// moves, so the minute out of reach passes in no time.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "log_capture.hpp"
#include "part_fakes.hpp"
#include "plugin/unreachable_notice.hpp"

namespace testing_support {
namespace {

using namespace std::chrono_literals;

const std::string SHOWN =
    "notification quellbox.notification.unreachable: QuellBox is not reachable | The plugin "
    "cannot reach QuellBox at ws://localhost:3492/ (Connection refused). Start QuellBox on this "
    "computer: the plugin connects to it by itself, trying every 30 s. | retry=Try again now";

class UnreachableNoticeTest : public ::testing::Test {
 protected:
  // Moves the clock: the notice's timer fires when it falls due.
  std::vector<std::string> after(std::chrono::milliseconds elapsed) {
    clock.advance(elapsed);
    return touch_portal.take();
  }

  parts::TouchPortalRecorder touch_portal;
  FakeTimers clock;
  std::shared_ptr<LogCapture> log = std::make_shared<LogCapture>();
  quellbox::UnreachableNotice notice{touch_portal,
                                     std::make_shared<spdlog::logger>("notice", log),
                                     "ws://localhost:3492/",
                                     [] { return std::chrono::duration<double>(30); },
                                     clock,
                                     60s};
};

TEST_F(UnreachableNoticeTest, ShownOnceAMinuteAfterPairingAndOncePerOutage) {
  notice.paired();
  notice.attempt_failed("Connection refused");
  EXPECT_TRUE(after(59'999ms).empty());
  EXPECT_EQ(after(1ms), std::vector<std::string>{SHOWN});
  EXPECT_TRUE(after(10min).empty()) << "one per outage";
  notice.paired();  // a second pairing during the same outage
  EXPECT_TRUE(after(10min).empty());

  notice.opened();
  EXPECT_TRUE(after(10min).empty());
  notice.lost();  // a new outage counts from the loss
  EXPECT_TRUE(after(59s).empty());
  EXPECT_EQ(after(1s), std::vector<std::string>{SHOWN});
}

TEST_F(UnreachableNoticeTest, AConnectionWithinTheMinuteShowsNothing) {
  notice.paired();
  clock.advance(30s);
  notice.opened();
  EXPECT_TRUE(after(10min).empty());
  notice.paired();  // paired again while connected
  EXPECT_TRUE(after(10min).empty());
}

TEST_F(UnreachableNoticeTest, NothingAfterAStopOrWhileTurnedOff) {
  notice.set_enabled(false);
  notice.paired();
  EXPECT_TRUE(after(2min).empty());
  // Turned on again during the same outage: it is still due.
  notice.set_enabled(true);
  EXPECT_EQ(after(0ms).size(), 1u);

  notice.opened();
  notice.lost();
  clock.advance(30s);
  notice.stop();
  EXPECT_TRUE(after(10min).empty());
  notice.lost();  // a loss reported while the plugin stops
  EXPECT_TRUE(after(10min).empty());
  EXPECT_EQ(clock.armed(), 0u);
}

// Nothing is armed while nothing can be shown: an idle plugin does not wake up.
TEST_F(UnreachableNoticeTest, ItsTimerRunsOnlyWhileAnOutageCounts) {
  EXPECT_EQ(clock.armed(), 0u);
  notice.paired();
  EXPECT_EQ(clock.next_in(), std::optional<FakeTimers::Clock::duration>(60s));
  notice.opened();
  EXPECT_EQ(clock.armed(), 0u);
  notice.lost();
  clock.advance(20s);
  notice.set_enabled(false);
  EXPECT_EQ(clock.armed(), 0u);
  notice.set_enabled(true);
  EXPECT_EQ(clock.next_in(), std::optional<FakeTimers::Clock::duration>(40s));
  EXPECT_EQ(after(40s).size(), 1u);
  EXPECT_EQ(clock.armed(), 0u);
}

TEST_F(UnreachableNoticeTest, SaysTheLastReasonAndTheIntervalInForce) {
  notice.paired();
  notice.attempt_failed("Connection refused");
  notice.attempt_failed("Connection timed out");
  const auto shown = after(60s);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].find("at ws://localhost:3492/ (Connection timed out). "), std::string::npos)
      << shown[0];
}

}  // namespace
}  // namespace testing_support
