// The whole plugin against a QuellBox that breaks the protocol in the ways a crashing, hung or
// buggy server would, over real sockets: each time the plugin stays up, publishes what the
// loss means, and comes back on the next connection.
#include <string>

#include "plugin_run.hpp"
#include "process_probe.hpp"
#include "tables/limits.hpp"
#include "ws_frame.hpp"

namespace testing_support {
namespace {

using ws_frame::header;
using ws_frame::make;
using ws_frame::text_frame;

constexpr std::size_t INBOUND_CAP = limits::QB_MAX_MESSAGE_BYTES;

// What Touch Portal is sent of a status message with `mute` set while it holds the
// disconnected states: "control" is "system" in both, so it does not go out again.
std::vector<std::string> status_lines(std::string_view mute) {
  return {state_line("mute", mute), state_line("call", "inactive"), state_line("video", "inactive"),
          state_line("record", "inactive"), state_line("share", "inactive")};
}

// A loss while Touch Portal holds such a status: every state but "control" changes back.
std::vector<std::string> loss_after_a_status() {
  return {state_line("mute", "disconnected"),  state_line("call", "disconnected"),
          state_line("video", "disconnected"), state_line("record", "disconnected"),
          state_line("share", "disconnected"), connection_status_line("Disconnected")};
}

// A loss while Touch Portal still holds the disconnected states: only the connection status
// changes.
std::vector<std::string> loss_after_no_status() {
  return {connection_status_line("Disconnected")};
}

std::string status_message(std::string_view mute) {
  return R"({"action":"update-status","mute":")" + std::string(mute) + R"("})";
}

// A message just over the cap, in fragments that each fit.
std::string over_cap_in_fragments() {
  const std::string piece(INBOUND_CAP / 4, 'x');
  std::string bytes = make(ws_frame::text, "{\"pad\":\"" + piece, false);
  for (int i = 0; i < 4; ++i)
    bytes += make(ws_frame::continuation, piece, false);
  return bytes + make(ws_frame::continuation, "\"}");
}

// Each of these connections opens, delivers what comes before the fault, and is lost; the next
// one is a well-behaved QuellBox.
struct LostConnection {
  const char* name;
  std::string bytes;
  Step::Then then;
  std::vector<std::string> published_first;    // Touch Portal lines before the loss
  std::vector<std::string> published_on_loss;  // the states Touch Portal doesn't hold, the status
  const char* log_line;                        // the link's account of the loss, if it gives one
};

void PrintTo(const LostConnection& c, std::ostream* os) {
  *os << c.name;
}

class ConnectionLost : public ::testing::TestWithParam<LostConnection> {};

TEST_P(ConnectionLost, PublishesDisconnectedAndReconnects) {
  const auto& c = GetParam();
  PluginRun run({.quellbox_script = {Step{true, c.bytes, c.then, false}}});
  run.pair();
  EXPECT_EQ(run.tp.read_line(), connection_status_line("Connected"));
  run.expect_lines(c.published_first);
  run.expect_lines(c.published_on_loss);
  EXPECT_TRUE(run.log->wait_for("info|QuellBox websocket closed."));
  if (c.log_line) {
    EXPECT_TRUE(run.log->contains(c.log_line));
  }
  run.expect_opened(2);
  run.expect_press_goes_through();
  run.qb.send_raw(text_frame(status_message("active")));
  run.expect_lines(status_lines("active"));
  run.expect_quiet();  // nor does anything repeat a value Touch Portal holds
  EXPECT_EQ(run.status, PluginRun::STILL_RUNNING);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ConnectionLost,
    ::testing::Values(
        LostConnection{
            "ClosedInTheMiddleOfAFrame",
            text_frame(status_message("active")) + header(ws_frame::text, 100) + R"({"action":)",
            Step::Then::close, status_lines("active"), loss_after_a_status(), nullptr},
        LostConnection{"ClosedInTheMiddleOfAFrameHeader",
                       header(ws_frame::text, 70000).substr(0, 2),
                       Step::Then::close,
                       {},
                       loss_after_no_status(),
                       nullptr},
        LostConnection{"OneFrameOverTheCap",
                       header(ws_frame::text, INBOUND_CAP + 1) + std::string(64 * 1024, 'x'),
                       Step::Then::keep,
                       {},
                       loss_after_no_status(),
                       "warning|QuellBox sent a message over 1048576 bytes: connection dropped"},
        LostConnection{"FragmentsAddingUpOverTheCap",
                       over_cap_in_fragments(),
                       Step::Then::keep,
                       {},
                       loss_after_no_status(),
                       "warning|QuellBox sent a message over 1048576 bytes: connection dropped"},
        LostConnection{"InvalidUtf8InATextFrame",
                       text_frame(status_message("active")) +
                           text_frame("{\"action\":\"update-status\",\"mute\":\"\xff\xfe\"}"),
                       Step::Then::keep, status_lines("active"), loss_after_a_status(), nullptr},
        LostConnection{
            "InvalidUtf8SplitAcrossFragments",
            make(ws_frame::text, "{\"mute\":\"\xc3", false) + make(ws_frame::continuation, "(\"}"),
            Step::Then::keep,
            {},
            loss_after_no_status(),
            nullptr},
        LostConnection{"ACloseFrameOfItsOwn",
                       make(static_cast<ws_frame::Opcode>(0x8), "\x03\xe8"),
                       Step::Then::keep,
                       {},
                       loss_after_no_status(),
                       "debug|QuellBox closed the connection: 1000 "}),
    [](const ::testing::TestParamInfo<LostConnection>& param) {
      return std::string(param.param.name);
    });

TEST(HostileQuellBox, HandshakeNeverAnsweredIsAbandonedAndRetried) {
  PluginRun run({.quellbox_script = {Step{false, {}, Step::Then::keep}}});
  run.pair();
  // The attempt gives up after its timeout (5 s) and the next one finds a proper QuellBox.
  run.expect_opened(1);
  EXPECT_EQ(run.qb.tcp_accepts(), 2);
  EXPECT_TRUE(run.qb.wait_for_gone(1));  // the hung connection was closed, not leaked
  EXPECT_TRUE(run.log->contains("debug|QuellBox connection attempt failed: Connection timed out"));
  run.expect_press_goes_through();
  EXPECT_EQ(run.tp.drain(), std::vector<std::string>{});  // no flapping states meanwhile
}

TEST(HostileQuellBox, SilenceAfterTheHandshakeKeepsTheLinkUsable) {
  PluginRun run;
  run.pair();
  run.expect_opened(1);
  std::this_thread::sleep_for(1500ms);  // nothing from QuellBox: no timeout may end the link
  run.expect_press_goes_through();
  EXPECT_EQ(run.qb.tcp_accepts(), 1);
  run.qb.drop_all();
  run.expect_lines(loss_after_no_status());
  run.expect_opened(2);
}

TEST(HostileQuellBox, PingsBetweenFragmentsAreAnsweredAndTheMessageReassembled) {
  const std::string bytes =
      make(ws_frame::ping, "p1") + make(ws_frame::text, R"({"action":"upda)", false) +
      make(ws_frame::ping, "p2") + make(ws_frame::continuation, R"(te-status","mute")", false) +
      make(ws_frame::continuation, R"(:"active"})");
  PluginRun run({.quellbox_script = {Step{true, bytes, Step::Then::keep}}});
  run.pair();
  run.expect_opened(1);
  run.expect_lines(status_lines("active"));
  eventually([&] { return run.qb.pongs().size() >= 2; });
  EXPECT_EQ(run.qb.pongs(), (std::vector<std::string>{"p1", "p2"}));
  run.qb.send_raw(make(ws_frame::text, "{\"action\":\"update-status\",\"mute\":\"\xc3", false) +
                  make(ws_frame::continuation, "\xa9\"}"));  // é split between fragments
  run.expect_lines({state_line("mute", "\xc3\xa9")});        // the only value that changed
  run.expect_quiet();
  run.expect_press_goes_through();
  EXPECT_EQ(run.qb.tcp_accepts(), 1);
}

// A burst of oversized and broken messages leaves the plugin's memory where it was.
TEST(HostileQuellBox, MemoryStaysBoundedThroughABurstOfOversizedMessages) {
  constexpr int ROUNDS = 40;
  PluginRun run({.quellbox_script = {Step{}}});  // a first, quiet connection to measure from
  run.qb.repeat(Step{true, over_cap_in_fragments(), Step::Then::keep, false}, ROUNDS);
  run.pair(R"([{"Reconnection interval in seconds":"0.02"}])");
  run.expect_opened(1);
  const auto before = resident_bytes();
  run.qb.drop_all();
  // Touch Portal holds the disconnected states all along: only the connection status flips.
  for (int n = 2; n <= ROUNDS + 1; ++n) {
    ASSERT_EQ(run.tp.read_until(connection_status_line("Connected"), 10s),
              (std::vector<std::string>{connection_status_line("Disconnected"),
                                        connection_status_line("Connected")}))
        << n;
  }
  run.expect_lines(loss_after_no_status());
  run.expect_opened(ROUNDS + 2);
  const auto after = resident_bytes();
  run.expect_press_goes_through();
  if (RESIDENT_MEMORY_TRACKS_THE_HEAP) {
    EXPECT_LT(after, before + (std::size_t{20} << 20))
        << "resident " << before << " -> " << after << " bytes after " << ROUNDS
        << " messages of over 1 MiB";
  }
  EXPECT_EQ(
      run.log->count("warning|QuellBox sent a message over 1048576 bytes: connection dropped"),
      static_cast<std::size_t>(ROUNDS));
}

}  // namespace
}  // namespace testing_support
