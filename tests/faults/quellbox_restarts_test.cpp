// QuellBox quits and comes back many times while Touch Portal keeps reporting presses: every
// new connection identifies once and asks for the list, every loss publishes the disconnected
// states (those Touch Portal doesn't hold already), presses made while it is away fail at once
// and are never replayed, and no press reaches QuellBox twice.
#include <map>
#include <string>

#include "plugin_run.hpp"

namespace testing_support {
namespace {

constexpr int RESTARTS = 50;
constexpr std::string_view OUTAGE_ERROR =
    "error|Exception in onAction handler: QuellBox websocket is not connected";

// Every frame QuellBox received, by kind, across all connections.
struct Received {
  int identify = 0;
  int list = 0;
  std::map<std::string, int> presses;  // frame text -> times received
  std::vector<std::string> unexpected;

  void add(const std::string& text) {
    if (text == frame("identify")) {
      ++identify;
    } else if (text == frame("list-custom-actions")) {
      ++list;
    } else if (
        text.starts_with(
            R"({"source": "plugin", "action": "custom-action", "identifier": "TouchPortal", "name": ")")) {
      ++presses[text];
    } else {
      unexpected.push_back(text);
    }
  }
};

TEST(QuellBoxRestarts, FiftyRestartsWhilePressesKeepComing) {
  PluginRun run;
  run.pair_and_open(R"([{"Reconnection interval in seconds":"0.05"}])");

  // Presses from a second thread all through the run, connected or not.
  std::atomic<bool> done{false};
  std::atomic<int> background_sent{0};
  std::thread presser([&] {
    for (int j = 0; !done; ++j) {
      run.tp.send_line(custom_action_line("bg" + std::to_string(j)));
      background_sent = j + 1;
      std::this_thread::sleep_for(3ms);
    }
  });

  Received received;
  // Reads frames up to and including `until`; false if it never comes.
  const auto read_through = [&](const std::string& until) {
    for (;;) {
      const auto next = run.qb.read_frame(10s);
      if (!next) return false;
      received.add(*next);
      if (*next == until) return true;
    }
  };

  for (int round = 0; round < RESTARTS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int identified_before = received.identify;
    const int listed_before = received.list;
    // Connected: the press arrives, after this connection's identify and list request.
    run.tp.send_line(custom_action_line("on" + std::to_string(round)));
    ASSERT_TRUE(read_through(custom_action_frame("on" + std::to_string(round))));
    EXPECT_EQ(received.identify - identified_before, round == 0 ? 0 : 1);
    EXPECT_EQ(received.list - listed_before, round == 0 ? 0 : 1);
    std::this_thread::sleep_for(20ms);  // background presses while connected

    // QuellBox quits: the loss is published at once. Touch Portal holds the disconnected
    // states from the pairing on (no status comes), so only the connection status changes.
    run.qb.stop();
    ASSERT_EQ(run.tp.read_line(), connection_status_line("Disconnected"));
    // A press during the outage fails at once.
    const std::string outage_press = "off" + std::to_string(round);
    run.tp.send_line(custom_action_line(outage_press));
    ASSERT_TRUE(
        run.log->wait_for("debug|QuellBox sending websocket action: custom-action, "
                          "message: " +
                          custom_action_frame(outage_press)));

    // QuellBox is back: the link finds it by itself.
    run.qb.start();
    ASSERT_EQ(run.tp.read_line(10s), connection_status_line("Connected"));
  }
  const std::string last = "on" + std::to_string(RESTARTS);
  run.tp.send_line(custom_action_line(last));
  ASSERT_TRUE(read_through(custom_action_frame(last)));
  done = true;
  presser.join();
  std::this_thread::sleep_for(300ms);  // lets the last background presses land
  for (const auto& text : run.qb.drain())
    received.add(text);
  EXPECT_EQ(run.tp.drain(), std::vector<std::string>{});

  EXPECT_EQ(received.unexpected, std::vector<std::string>{});
  EXPECT_EQ(run.qb.connections(), RESTARTS + 1);
  EXPECT_EQ(received.identify, RESTARTS);  // the first connection's were read by pairing
  EXPECT_EQ(received.list, RESTARTS);
  for (const auto& [text, times] : received.presses)
    EXPECT_EQ(times, 1) << text;
  for (int round = 0; round < RESTARTS; ++round) {
    EXPECT_EQ(received.presses.count(custom_action_frame("off" + std::to_string(round))), 0u)
        << "a press made during outage " << round << " was sent later";
  }

  // Every press either arrived, or failed with the handler's error, or was in the link's
  // queue at the instant its connection dropped.
  const int presses = background_sent + 2 * RESTARTS + 1;
  const int arrived = static_cast<int>(received.presses.size());
  const int failed = static_cast<int>(run.log->count(OUTAGE_ERROR));
  EXPECT_GE(failed, RESTARTS);
  EXPECT_LE(arrived + failed, presses);
  EXPECT_LE(presses - arrived - failed, 2 * RESTARTS)
      << presses << " presses, " << arrived << " arrived, " << failed << " failed";
  EXPECT_TRUE(run.qb.wait_for_client());
  EXPECT_FALSE(run.stopped());
}

}  // namespace
}  // namespace testing_support
