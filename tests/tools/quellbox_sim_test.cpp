// quellbox-sim against a plugin played by the test through a WebSocket client on loopback:
// the replies and status pushes on the wire for each command, the frames it passes over, the
// user's commands that change the meeting, and the ways it can break the connection.
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "simulator_process.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using sim_test::ChildProcess;
using sim_test::listening_port;
using sim_test::start_simulator;

// Plays the plugin's side of the WebSocket with blocking calls. Network failures come back as
// values from connect(), try_send() and read(), because several tests expect the connection to
// break; send() throws instead, for frames that must go out. The io_context runs only inside
// read(), so the client handles incoming frames, a close frame included, only while a test is
// reading.
class PluginClient {
 public:
  struct Frame {
    std::optional<std::string> text;  // nothing when the read failed
    error_code error;
    unsigned close_code = 0;  // when the server sent a close frame
  };

  // False when the connection or the handshake fails.
  bool connect(unsigned short port, const std::string& path = "/") {
    // A fresh stream replaces any earlier one, since a WebSocket stream that has failed or closed
    // is not fit for another handshake.
    ws_.emplace(io_);
    error_code ec;
    // Taking the error code overload turns a refused port into false instead of an exception; the
    // test of "stop" relies on that.
    beast::get_lowest_layer(*ws_).socket().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return false;
    ws_->handshake("localhost:" + std::to_string(port), path, ec);
    return !ec;
  }

  void send(const std::string& text, bool binary = false) {
    // An exception ends the test body at once, so a test does not go on to wait for a reply to a
    // frame that was not sent.
    if (const error_code ec = try_send(text, binary)) throw boost::system::system_error(ec);
  }

  // For a frame the server may end the connection over before it is all written: what the
  // write met, if anything.
  error_code try_send(const std::string& text, bool binary = false) {
    error_code ec;
    // The stream remembers this flag, so it is set before every write. Otherwise a text frame sent
    // after a binary one would go out as binary too.
    ws_->binary(binary);
    ws_->write(asio::buffer(text), ec);
    return ec;
  }

  // Runs one asynchronous read under a deadline, so a simulator that stays silent fails the test
  // instead of hanging it. Text is set only on success; otherwise error says why, with timed_out
  // for the deadline.
  Frame read(std::chrono::milliseconds timeout = 10s) {
    Frame frame;
    bool done = false;
    // async_read appends to the buffer. Without this the second reply would be returned with the
    // first one still in front of it.
    buffer_.consume(buffer_.size());
    // The handler writes to locals of this call through references, so read() must not return
    // before the handler has run.
    ws_->async_read(buffer_, [&](error_code ec, std::size_t) {
      done = true;
      frame.error = ec;
      if (!ec) frame.text = beast::buffers_to_string(buffer_.data());
    });
    // An io_context that has run out of work counts as stopped, and run_for() would then return at
    // once without reading. That is the state the previous read() leaves behind.
    io_.restart();
    io_.run_for(timeout);
    if (!done) {
      // Cancelling makes the pending read complete with an error, and the second run delivers that
      // completion while frame and done still exist. The abort error it stores is then replaced by
      // timed_out.
      beast::get_lowest_layer(*ws_).socket().cancel();
      io_.restart();
      io_.run();
      frame.error = asio::error::timed_out;
    }
    // The stream has a close reason only after a close frame. When the connection just ends, the
    // error is a different one and close_code stays 0.
    if (frame.error == websocket::error::closed) frame.close_code = ws_->reason().code;
    return frame;
  }

  // A failed read becomes a text such as "(no frame: ...)" with the error's message, so the
  // comparison in the test fails and shows the cause.
  std::string read_text() {
    auto frame = read();
    return frame.text.value_or("(no frame: " + frame.error.message() + ")");
  }

 private:
  // Declared before the stream because members are destroyed in reverse order: the stream must go
  // while its io_context still exists.
  asio::io_context io_;
  std::optional<websocket::stream<beast::tcp_stream>> ws_;
  beast::flat_buffer buffer_;
};

// `extra` is pasted in unescaped behind the last member, so it must bring its own leading comma:
// command("toggle_mute", R"(, "state": "on")") ends in "identifier": "TouchPortal", "state":
// "on"}.
std::string command(const std::string& action, const std::string& extra = "") {
  return R"({"source": "plugin", "action": ")" + action + R"(", "identifier": "TouchPortal")" +
         extra + "}";
}

// The tests compare whole texts, so the order of the members and the lack of spaces are part of
// what is checked. All six arguments have the same type; the compiler won't notice two that are
// swapped.
std::string status(const char* mute, const char* call, const char* video, const char* record,
                   const char* share, const char* control) {
  return std::string(R"({"action":"update-status","mute":")") + mute + R"(","call":")" + call +
         R"(","video":")" + video + R"(","record":")" + record + R"(","share":")" + share +
         R"(","control":")" + control + R"("})";
}

// Each test starts a simulator of its own. start() has to come before client(), which connects to
// the port that start() stored. Tests declare the simulator before the client, so the client is
// destroyed first.
class QuellBoxSimTest : public ::testing::Test {
 protected:
  std::unique_ptr<ChildProcess> start(std::vector<std::string> extra = {}) {
    // Port 0 lets the system choose a free port, so tests can run side by side. The two custom
    // actions are the names that the expected lists and warnings below contain.
    std::vector<std::string> args{"--port", "0", "--custom-actions", "raise-hand,toggle-chat"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto sim = start_simulator(QUELLBOX_SIM_PATH, args);
    // Also waits until the simulator listens, so a client can connect as soon as start() returns.
    port_ = listening_port(*sim);
    return sim;
  }

  // A connected client that the simulator has seen; commands typed next find it there.
  std::unique_ptr<PluginClient> client(ChildProcess& sim) {
    auto c = std::make_unique<PluginClient>();
    EXPECT_TRUE(c->connect(port_));
    // The handshake can be complete on the client's side before the simulator has dealt with the
    // new connection, hence the wait in the simulator itself.
    sim.write_line("wait connected");
    EXPECT_TRUE(sim.line_with("connected from")) << sim.output();
    return c;
  }

  unsigned short port_ = 0;
};

// The two --status options override one field each. The others show the starting values: call
// active, and video, record and share inactive.
TEST_F(QuellBoxSimTest, AnswersIdentifyWithTheStatusAndTheListRequestWithTheCustomActions) {
  auto sim = start({"--status", "mute=active", "--status", "control=zoom"});
  auto plugin = client(*sim);
  plugin->send(command("identify"));
  EXPECT_EQ(plugin->read_text(),
            status("active", "active", "inactive", "inactive", "inactive", "zoom"));
  plugin->send(command("list-custom-actions"));
  EXPECT_EQ(
      plugin->read_text(),
      R"({"action":"list-custom-actions","custom_actions":[{"name":"raise-hand"},{"name":"toggle-chat"}]})");
  EXPECT_TRUE(sim->line_with(R"(<- identify: client identified as "TouchPortal")"));
  EXPECT_TRUE(sim->line_with(R"(-> list-custom-actions ["raise-hand", "toggle-chat"])"));
}

TEST_F(QuellBoxSimTest, AppliesEachToggleAndPushesTheStatus) {
  struct Case {
    std::string frame;
    std::string status;
    const char* transcript;
  };
  // The cases share one meeting, so each expected status builds on the one before and the order
  // matters. Video, for example, is toggled to active by the fourth case and set back by the
  // fifth, while share stays active from the sixth until leave_meeting resets it.
  const Case cases[] = {
      {command("toggle_mute", R"(, "state": "on")"),
       status("active", "active", "inactive", "inactive", "inactive", "teams"),
       R"(<- toggle_mute state="on": mute inactive -> active)"},
      // Asked for what it already is: nothing changes, and the status still comes.
      {command("toggle_mute", R"(, "state": "on")"),
       status("active", "active", "inactive", "inactive", "inactive", "teams"),
       "mute stays active"},
      {command("toggle_mute", R"(, "state": "toggle")"),
       status("inactive", "active", "inactive", "inactive", "inactive", "teams"),
       "mute active -> inactive"},
      {command("toggle_video", R"(, "state": "toggle")"),
       status("inactive", "active", "active", "inactive", "inactive", "teams"),
       "video inactive -> active"},
      {command("toggle_video", R"(, "state": "off")"),
       status("inactive", "active", "inactive", "inactive", "inactive", "teams"),
       "video active -> inactive"},
      {command("toggle_share", R"(, "state": "on")"),
       status("inactive", "active", "inactive", "inactive", "active", "teams"),
       "share inactive -> active"},
      {command("toggle_record"),
       status("inactive", "active", "inactive", "active", "active", "teams"),
       R"(record inactive -> active (no "state": taken as toggle))"},
      {command("toggle_record", R"(, "state": "ON")"),
       status("inactive", "active", "inactive", "active", "active", "teams"),
       R"("ON" is not "on", "off" or "toggle"; record stays active)"},
      {command("leave_meeting"),
       status("inactive", "inactive", "inactive", "inactive", "inactive", "teams"),
       "<- leave_meeting: left the meeting"},
  };
  auto sim = start();
  auto plugin = client(*sim);
  for (const auto& c : cases) {
    plugin->send(c.frame);
    // One reply is read per frame. A missing or additional push would shift the replies against
    // the cases and show up here.
    EXPECT_EQ(plugin->read_text(), c.status) << c.frame;
    EXPECT_TRUE(sim->line_with(c.transcript)) << c.frame << "\n" << sim->output();
  }
}

TEST_F(QuellBoxSimTest, PrintsCommandsThatChangeNoStatusAndPassesOverBadFrames) {
  struct Case {
    std::string frame;
    const char* transcript;
  };
  // Names are matched with their case: "raise-hand" runs and "Raise-Hand" is refused. The
  // transcripts are parts of lines, so some begin in the middle of one. No reply is read in this
  // loop; the one that is sent waits in the socket until after it.
  const Case cases[] = {
      {command("custom-action", R"(, "name": "raise-hand")"),
       R"(: ran the custom action "raise-hand")"},
      {command("custom-action", R"(, "name": "Raise-Hand")"),
       R"(warning: no custom action is named "Raise-Hand"; QuellBox knows ["raise-hand", "toggle-chat"])"},
      {command("custom-action", R"(, "name": "")"), R"(warning: no custom action is named "")"},
      {command("custom-action"), R"(warning: custom-action without a "name" string)"},
      {command("react-wow"), "<- react-wow: sent the reaction"},
      {command("bring-to-front"), "<- bring-to-front: brought the meeting window to the front"},
      {command("react-tada"), R"(warning: unknown command "react-tada"; QuellBox ignores it)"},
      {R"({"action": "identify"})",
       R"(warning: the frame lacks "source": "plugin" or an "identifier")"},
      {"not json", R"(warning: frame from client 1 is not JSON, passed over: "not json")"},
      {"[1, 2]", "warning: frame from client 1 is not a JSON object"},
      {R"({"source": "plugin"})", R"(warning: frame from client 1 has no "action" string)"},
  };
  auto sim = start();
  auto plugin = client(*sim);
  for (const auto& c : cases) {
    plugin->send(c.frame);
    EXPECT_TRUE(sim->line_with(c.transcript)) << c.frame << "\n" << sim->output();
  }
  plugin->send("\x01\x02", true);
  EXPECT_TRUE(sim->line_with("warning: client 1 sent a binary frame of 2 bytes"));
  // Only the identify without "source" was answered; the next frame is the reply to this one.
  EXPECT_EQ(plugin->read_text(),
            status("inactive", "active", "inactive", "inactive", "inactive", "teams"));
  plugin->send(command("list-custom-actions"));
  EXPECT_EQ(
      plugin->read_text(),
      R"({"action":"list-custom-actions","custom_actions":[{"name":"raise-hand"},{"name":"toggle-chat"}]})");
}

// Here the user types and the plugin sends nothing, so every frame read is a push caused by a
// command.
TEST_F(QuellBoxSimTest, UserCommandsChangeTheMeetingAndPushIt) {
  struct Case {
    const char* command;
    const char* frame;
  };
  // The cases build on each other: the custom actions go from two to three, then to one, then to
  // none. The last case shows that send passes its text on unchanged, even the part from "#" on,
  // which makes it invalid JSON.
  const Case cases[] = {
      {"set control zoom",
       R"({"action":"update-status","mute":"inactive","call":"active","video":"inactive","record":"inactive","share":"inactive","control":"zoom"})"},
      {"set mute active",
       R"({"action":"update-status","mute":"active","call":"active","video":"inactive","record":"inactive","share":"inactive","control":"zoom"})"},
      {"push",
       R"({"action":"update-status","mute":"active","call":"active","video":"inactive","record":"inactive","share":"inactive","control":"zoom"})"},
      {"actions add live-caption",
       R"({"action":"list-custom-actions","custom_actions":[{"name":"raise-hand"},{"name":"toggle-chat"},{"name":"live-caption"}]})"},
      {"actions remove raise-hand toggle-chat",
       R"({"action":"list-custom-actions","custom_actions":[{"name":"live-caption"}]})"},
      {"actions set", R"({"action":"list-custom-actions","custom_actions":[]})"},
      {"push actions", R"({"action":"list-custom-actions","custom_actions":[]})"},
      {R"(send {"action":"update-status","mute":"active"} # not a comment)",
       R"({"action":"update-status","mute":"active"} # not a comment)"},
  };
  auto sim = start();
  auto plugin = client(*sim);
  for (const auto& c : cases) {
    sim->write_line(c.command);
    EXPECT_EQ(plugin->read_text(), c.frame) << c.command;
  }
  sim->write_line("set volume 11");
  EXPECT_TRUE(sim->line_with(
      R"(error: no status field "volume"; the fields are mute, call, video, record, share, control)"));
  sim->write_line("actions remove nothing");
  EXPECT_TRUE(sim->line_with(R"(error: no custom action "nothing")"));
}

// One simulator goes through all the ways in turn. The blocks end each client before the next
// connects, and the client numbers in the transcript count up across them.
TEST_F(QuellBoxSimTest, BreaksTheConnectionInEachWayAndTakesTheClientBack) {
  auto sim = start();
  {
    auto plugin = client(*sim);
    sim->write_line("drop");
    const auto frame = plugin->read();
    EXPECT_FALSE(frame.text);
    EXPECT_EQ(frame.close_code, 0u) << "a drop sends no close frame";
    EXPECT_TRUE(sim->line_with("client 1 disconnected (dropped by quellbox-sim)"));
  }
  {
    auto plugin = client(*sim);
    sim->write_line("close 4000 bye");
    EXPECT_EQ(plugin->read().close_code, 4000u);
    EXPECT_TRUE(sim->line_with("client 2 disconnected"));
  }
  {
    auto plugin = client(*sim);
    sim->write_line("stop");
    EXPECT_FALSE(plugin->read().text);
    // Waiting for this line before the next connect makes sure the port is already closed;
    // otherwise that connect could still succeed.
    EXPECT_TRUE(sim->line_with("quellbox-sim: stopped listening"));
    EXPECT_FALSE(PluginClient().connect(port_)) << "nothing listens while QuellBox is stopped";
    sim->write_line("start");
    EXPECT_TRUE(sim->line_with("quellbox-sim: listening again"));
  }
  {
    auto plugin = client(*sim);
    // Unlike stop, restart brings the listener back by itself, so no start is typed here.
    sim->write_line("restart 0.2");
    EXPECT_FALSE(plugin->read().text);
    EXPECT_TRUE(sim->line_with("quellbox-sim: listening again"));
  }
  // After all that a client connects and is served on the same port.
  auto plugin = client(*sim);
  plugin->send(command("identify"));
  EXPECT_EQ(plugin->read_text(),
            status("inactive", "active", "inactive", "inactive", "inactive", "teams"));
}

TEST_F(QuellBoxSimTest, EndsAClientWhoseFrameIsOverTheLimitAndServesTheNext) {
  auto sim = start();
  {
    auto plugin = client(*sim);
    // The name alone has 2 << 20 = 2097152 characters. Depending on when the simulator ends the
    // connection, the write completes or meets a broken pipe or a reset, and all three are
    // accepted.
    const error_code written = plugin->try_send(
        command("custom-action", R"(, "name": ")" + std::string(2 << 20, 'x') + "\""));
    EXPECT_TRUE(!written || written == asio::error::broken_pipe ||
                written == asio::error::connection_reset)
        << written.message();
    EXPECT_FALSE(plugin->read().text);
    EXPECT_TRUE(sim->line_with("client 1 disconnected")) << sim->output();
  }
  auto plugin = client(*sim);
  plugin->send(command("identify"));
  EXPECT_EQ(plugin->read_text(),
            status("inactive", "active", "inactive", "inactive", "inactive", "teams"));
}

TEST_F(QuellBoxSimTest, WaitCommandTakesEachReceivedCommandOnce) {
  auto sim = start({"--wait-timeout", "0.3"});
  auto plugin = client(*sim);
  plugin->send(command("toggle_mute", R"(, "state": "on")"));
  plugin->send(command("toggle_mute", R"(, "state": "off")"));
  // The "off" frame was sent last, so once it shows, both commands have been received and the
  // waits below find them.
  EXPECT_TRUE(sim->line_with(R"(state="off")"));
  // This wait takes the "on" command and the next one, which names no state, takes the "off"
  // command. Nothing is left for the third, so it times out after 0.3 s and the script goes on to
  // "third".
  sim->write_line("wait command toggle_mute on");
  sim->write_line("echo first");
  sim->write_line("wait command toggle_mute");
  sim->write_line("echo second");
  sim->write_line("wait command toggle_mute");
  sim->write_line("echo third");
  EXPECT_TRUE(sim->line_with("first"));
  EXPECT_TRUE(sim->line_with("second"));
  EXPECT_TRUE(
      sim->line_with(R"(error: timed out after 0.3 s waiting for the command "toggle_mute")"));
  EXPECT_TRUE(sim->line_with("third"));

  // A wait that starts before the command arrives holds the next line back until it does.
  sim->write_line("timeout 10");
  sim->write_line("wait command custom-action raise-hand");
  sim->write_line("echo after the custom action");
  // Gives the simulator time to begin the wait. Should the pause be too short, the wait finds the
  // command already received and the test still passes.
  std::this_thread::sleep_for(100ms);
  plugin->send(command("custom-action", R"(, "name": "raise-hand")"));
  EXPECT_TRUE(sim->line_with(R"(<- custom-action name="raise-hand")"));
  EXPECT_TRUE(sim->line_with("after the custom action")) << sim->output();
}

TEST_F(QuellBoxSimTest, PutsTheLabelInFrontOfEveryLine) {
  auto sim = start({"--label", "qb| "});
  auto plugin = client(*sim);
  plugin->send(command("identify"));
  // The text is not compared; reading it makes sure that identify has been answered before the
  // echo is typed.
  plugin->read_text();
  sim->write_line("echo done");
  ASSERT_TRUE(sim->line_with("qb| done")) << sim->output();
  const auto lines = sim->lines();
  for (const auto& line : lines)
    EXPECT_TRUE(line.starts_with("qb| ")) << line;
  // Keeps the loop above from passing on a transcript that is empty or nearly so.
  EXPECT_GE(lines.size(), 4u);  // listening, connected, identify, update-status, ...
}

}  // namespace
