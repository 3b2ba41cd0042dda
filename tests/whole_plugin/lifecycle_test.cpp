// Start-up, the link's life and the settings, over real sockets. The ways a run ends are the
// table of tests/faults/touch_portal_endings_test.cpp.
#include <nlohmann/json.hpp>

#include "plugin_run.hpp"

namespace testing_support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Startup, PairsPublishesDisconnectedAndOpensTheLink) {
  PluginRun run;
  run.pair_and_open();
  EXPECT_TRUE(run.log->contains("info|Connected to TP v4.3.0, plugin v3."));
  EXPECT_TRUE(run.log->contains("info|QuellBox websocket opened"));
  EXPECT_EQ(run.qb.connections(), 1);
  run.expect_quiet();
}

TEST(Startup, MissingVersionsShowAsQuestionMarks) {
  PluginRun run;
  ASSERT_TRUE(run.tp.wait_for_plugin());
  ASSERT_TRUE(run.tp.read_line());
  run.tp.send_line(R"({"type":"info","pluginVersion":""})");
  run.expect_lines(pairing_lines());
  EXPECT_TRUE(run.log->wait_for("info|Connected to TP v?, plugin v."));
}

TEST(Startup, QuellBoxDownKeepsTheDisconnectedStatesAndRetries) {
  PluginRun run;
  run.qb.stop();
  run.pair();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(run.tp.drain(), std::vector<std::string>{});  // no flapping while nothing connects
  run.qb.start();
  run.expect_link_opened();
}

TEST(Link, StatusMessagesReplaceTheMirrorWithDefaults) {
  PluginRun run;
  run.pair_and_open();
  // Touch Portal holds the disconnected states: of each message's six values, the ones that
  // differ from what it holds go out, together and in table order.
  run.qb.send_text(R"({"action":"update-status","mute":"active"})");
  run.expect_lines({state_line("mute", "active"), state_line("call", "inactive"),
                    state_line("video", "inactive"), state_line("record", "inactive"),
                    state_line("share", "inactive")});
  run.qb.send_text(
      R"({"action":"update-status","mute":5,"call":true,"video":null,"record":"active",)"
      R"("share":"inactive","control":"zoom"})");
  run.expect_lines({state_line("mute", "5"), state_line("call", "true"),
                    state_line("record", "active"), state_line("control", "zoom")});
  // The members left out fall back to their defaults, not to the previous message's values.
  run.qb.send_text(R"({"action":"update-status","share":"active"})");
  run.expect_lines({state_line("mute", "inactive"), state_line("call", "inactive"),
                    state_line("record", "inactive"), state_line("share", "active"),
                    state_line("control", "system")});
  run.expect_quiet();
}

// Touch Portal keeps what it was last sent: a status message repeating what the buttons show
// puts nothing on the wire, and one changing a single field puts just that field's state.
TEST(Link, OnlyTheStatusFieldsThatChangeGoToTouchPortal) {
  PluginRun run;
  run.pair_and_open();
  const std::string status =
      R"({"action":"update-status","mute":"active","call":"active","video":"inactive",)"
      R"("record":"inactive","share":"inactive","control":"zoom"})";
  run.qb.send_text(status);
  run.expect_lines({state_line("mute", "active"), state_line("call", "active"),
                    state_line("video", "inactive"), state_line("record", "inactive"),
                    state_line("share", "inactive"), state_line("control", "zoom")});
  run.qb.send_text(status);
  // The same values again, those that are defaults left out.
  run.qb.send_text(
      R"({"action":"update-status","mute":"active","call":"active","control":"zoom"})");
  run.qb.send_text(R"({"action":"update-status","mute":"active","call":"active","video":"active",)"
                   R"("control":"zoom"})");
  // The link's messages are taken in order: a line from either repeat would be read here first.
  EXPECT_EQ(run.tp.read_line(), state_line("video", "active"));
  run.expect_quiet();
  EXPECT_EQ(run.log->count(R"(debug|QuellBox websocket message: )" + status), 2u);
}

TEST(Link, FramesThatAreNotStatusOrListChangeNothing) {
  PluginRun run;
  run.pair_and_open();
  for (const char* junk : {"not json", "[1,2]", R"("text")", R"({"action":"other","mute":"x"})",
                           R"({"mute":"active"})", "{}", R"({"action":5})"})
    run.qb.send_text(junk);
  run.qb.send_text(R"({"action":"update-status","share":"active"})");
  // The first lines since the opening: the junk published nothing.
  run.expect_lines({state_line("mute", "inactive"), state_line("call", "inactive"),
                    state_line("video", "inactive"), state_line("record", "inactive"),
                    state_line("share", "active")});
  EXPECT_TRUE(run.log->contains("debug|QuellBox websocket message: not json"));
  run.expect_quiet();
}

TEST(Link, CustomActionsBecomeTheNameFieldsChoices) {
  PluginRun run;
  run.pair_and_open();
  run.qb.send_text(
      R"({"action":"list-custom-actions","custom_actions":[{"name":"raise-hand"},{"name":""},"bare",{"x":1}]})");
  EXPECT_EQ(
      run.tp.read_line(),
      R"({"type":"choiceUpdate","id":"quellbox.action.custom_action.name","value":["raise-hand"]})");
  EXPECT_TRUE(run.log->contains(R"(info|QuellBox known custom actions: ["raise-hand"])"));
  run.qb.send_text(
      R"({"action":"list-custom-actions","custom_actions":[{"name":"Mute All"},{"name":"b"},{"name":"Ünï"}]})");
  EXPECT_EQ(
      run.tp.read_line(),
      R"({"type":"choiceUpdate","id":"quellbox.action.custom_action.name","value":["Mute All","b","Ünï"]})");
  for (const char* empty : {R"({"action":"list-custom-actions","custom_actions":[]})",
                            R"({"action":"list-custom-actions"})",
                            R"({"action":"list-custom-actions","custom_actions":null})"})
    run.qb.send_text(empty);
  EXPECT_TRUE(run.log->wait_for("info|QuellBox known custom actions: []"));
  run.expect_quiet();
}

TEST(Link, ReconnectsAfterTheIntervalAndIdentifiesAgain) {
  PluginRun run;
  run.pair_and_open(R"([{"Reconnection interval in seconds":"0.4"}])");
  for (int round = 0; round < 2; ++round) {
    // A status first, so that the loss has states to show as disconnected.
    run.qb.send_text(R"({"action":"update-status","mute":"active","control":"zoom"})");
    run.expect_lines({state_line("mute", "active"), state_line("call", "inactive"),
                      state_line("video", "inactive"), state_line("record", "inactive"),
                      state_line("share", "inactive"), state_line("control", "zoom")});
    const auto lost = Clock::now();
    run.qb.drop_client();
    run.expect_lines(disconnected_lines());
    EXPECT_TRUE(run.log->wait_for("info|QuellBox websocket closed."));
    run.expect_link_opened();
    EXPECT_GE(Clock::now() - lost, 350ms);
  }
  EXPECT_EQ(run.qb.connections(), 3);
}

TEST(Settings, ALaterChangeIsStoredAndBadTouchPortalLinesArePassedOver) {
  PluginRun run;
  run.pair_and_open();
  for (const char* bad :
       {"not json", "[]", R"({"type":5})", R"({"no":"type"})", R"({"type":"settings","values":5})",
        R"({"type":"settings","values":[5,{},[]]})", R"({"type":"settings"})",
        R"({"type":"broadcast","event":"pageChange"})", "{\"type\":\"action\",\"x\":\"\xff\"}"})
    run.tp.send_line(bad);
  run.tp.send_line(R"({"type":"settings","values":[{"Reconnection interval in seconds":"12"}]})");
  EXPECT_TRUE(run.log->wait_for("info|Reconnection interval is now 12 s"));
  run.tp.send_line(action_line("quellbox.action.leave_meeting"));
  EXPECT_EQ(run.qb.read_frame(), frame("leave_meeting"));
}

// Touch Portal shows a saved setting as applied: a new interval cuts short the wait that the
// old one started, rather than only the waits of a later run.
TEST(Settings, ANewIntervalAppliesToTheWaitInProgress) {
  PluginRun run;
  run.qb.stop();
  run.pair(R"([{"Reconnection interval in seconds":"30"}])");
  const auto failed = [&] {
    for (const auto& line : run.log->lines())
      if (line.starts_with("warning|QuellBox is not reachable at ")) return true;
    return false;
  };
  ASSERT_TRUE(eventually(failed)) << "the first attempt did not fail";
  run.qb.start();
  const auto changed = Clock::now();
  run.tp.send_line(R"({"type":"settings","values":[{"Reconnection interval in seconds":"0.5"}]})");
  run.expect_link_opened();  // within 5 s: the 30 s wait was cut short
  EXPECT_LT(Clock::now() - changed, 10s);
  EXPECT_TRUE(run.log->contains("info|Reconnection interval is now 0.5 s"));
  EXPECT_EQ(run.qb.connections(), 1);
}

TEST(SecondInfo, WhileConnectedOnlyAppliesSettingsAndStealsNoMessage) {
  PluginRun run;
  run.pair_and_open();
  run.tp.send_info(R"([{"Reconnection interval in seconds":"9"}])");
  run.qb.send_text(R"({"action":"update-status","video":"active"})");
  // The second info published nothing: these are the first lines since the opening.
  run.expect_lines({state_line("mute", "inactive"), state_line("call", "inactive"),
                    state_line("video", "active"), state_line("record", "inactive"),
                    state_line("share", "inactive")});
  EXPECT_TRUE(run.log->wait_for("info|Reconnection interval is now 9 s"));
  EXPECT_EQ(run.log->count("info|Connected to TP v4.3.0, plugin v3."), 2u);
  run.expect_quiet();
  EXPECT_EQ(run.qb.connections(), 1);
}

TEST(SecondInfo, BetweenAttemptsStartsNoSecondLink) {
  PluginRun run;
  run.qb.stop();
  run.pair(R"([{"Reconnection interval in seconds":"0.3"}])");
  run.tp.send_info(R"([{"Reconnection interval in seconds":"0.3"}])");
  EXPECT_TRUE(run.log->wait_for("info|Connected to TP v4.3.0, plugin v3."));
  std::this_thread::sleep_for(100ms);
  run.qb.start();
  run.expect_link_opened();
  std::this_thread::sleep_for(800ms);  // a second link would have connected by now
  EXPECT_EQ(run.qb.connections(), 1);
  run.tp.send_line(action_line("quellbox.action.bring_to_front"));
  EXPECT_EQ(run.qb.read_frame(), frame("bring-to-front"));
  run.expect_quiet();
}

}  // namespace
}  // namespace testing_support
