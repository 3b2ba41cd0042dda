// tp-sim against a plugin played by the test over a loopback socket: the pairing, the lines
// that the user's commands put on the wire, the refusals that put nothing there, and how the
// plugin's own lines show in the transcript.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "simulator_process.hpp"

namespace {

using namespace std::chrono_literals;
using sim_test::ChildProcess;
using sim_test::listening_port;
using sim_test::start_simulator;

// The shape of the plugin's generated entry.tp, cut down to what the cases need.
constexpr const char* ENTRY_TP = R"({
  "api": 7, "version": 3, "name": "QuellBox", "id": "QuellBox",
  "settings": [
    {"name": "Reconnection interval in seconds", "type": "number", "default": "30"},
    {"name": "Connection status", "type": "text", "default": "Disconnected", "readOnly": true}
  ],
  "categories": [{
    "id": "quellbox.category", "name": "QuellBox",
    "actions": [
      {"id": "quellbox.action.toggle_mute", "name": "Mute", "type": "communicate",
       "data": [{"id": "quellbox.action.toggle_mute.choices", "type": "choice", "label": "State",
                 "default": "Toggle", "valueChoices": ["Toggle", "On", "Off"]}]},
      {"id": "quellbox.action.custom_action", "name": "Custom", "type": "communicate",
       "data": [{"id": "quellbox.action.custom_action.name", "type": "choice", "label": "Name",
                 "default": "", "valueChoices": []}]},
      {"id": "quellbox.action.push_to_talk", "name": "Push to talk", "type": "communicate",
       "hasHoldFunctionality": true, "data": []},
      {"id": "quellbox.action.teams.raise_hand", "name": "Raise hand", "type": "communicate", "data": []},
      {"id": "quellbox.action.zoom.raise_hand", "name": "Raise hand", "type": "communicate", "data": []}
    ],
    "states": [
      {"id": "quellbox.state.mute", "type": "text", "desc": "Mute", "default": "disconnected"},
      {"id": "quellbox.state.control", "type": "text", "desc": "Control", "default": "system"}
    ],
    "events": []
  }]
})";

// Plays the plugin over a plain blocking TCP socket, where each message is one line. It owns the
// descriptor, so it can't be copied: two owners would close it twice. Bytes that arrive beyond the
// line asked for wait in buffer_ for the next read_line().
class PluginSocket {
 public:
  // Connects to IPv4 loopback and throws when nothing accepts there. Tests get the port from
  // listening_port(), which waits for the simulator to listen first.
  explicit PluginSocket(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect to tp-sim");
    }
    // Limits a receive to 10 seconds. A line that does not come then makes recv() fail, and
    // read_line() returns what it has instead of blocking the test run.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~PluginSocket() { close(); }
  PluginSocket(const PluginSocket&) = delete;
  PluginSocket& operator=(const PluginSocket&) = delete;

  // Loops because send() may take only part of a long text, such as the line of over 2 MiB below.
  // An error ends it without a report; the test notices through what it reads or finds in the
  // transcript afterwards.
  void send(const std::string& bytes) {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      // Without MSG_NOSIGNAL, writing to a connection that the simulator has dropped would raise
      // SIGPIPE and end the whole test program.
      const auto n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next line with its newline, or what arrived before end of stream or the timeout.
  std::string read_line() {
    for (;;) {
      // The buffer is searched before the socket is read, because one recv() can bring several
      // lines. After "a\nb\n" the first call returns "a\n" and the second returns "b\n" without
      // another recv().
      if (const auto newline = buffer_.find('\n'); newline != std::string::npos) {
        auto line = buffer_.substr(0, newline + 1);
        buffer_.erase(0, newline + 1);
        return line;
      }
      char chunk[4096];
      const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
      // End of stream, timeout and error end up here alike. The rest is handed out once and the
      // buffer left empty, so an empty result means that nothing more came.
      if (n <= 0) return std::exchange(buffer_, {});
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // True only for an orderly end of stream: a timeout makes recv() return -1, and a line still in
  // the buffer also gives false. A byte that does arrive is consumed and lost, so this belongs at
  // the end of a test.
  bool at_end() {
    char byte = 0;
    return buffer_.empty() && ::recv(fd_, &byte, 1, 0) == 0;
  }

  // May be called more than once. A test closes early to play a plugin that goes away, and the
  // destructor then finds -1 and leaves alone a descriptor number that may have been given out
  // again.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

// The complete answer to a pairing when start() gets no options. Version 3 and the settings, in
// their order, come from ENTRY_TP. The version code follows from the version string: 4.3.0 gives 4
// * 100000 + 3 * 1000 + 0 = 403000.
const std::string INFO_LINE =
    R"({"type":"info","status":"paired","sdkVersion":10,"tpVersionString":"4.3.0","tpVersionCode":403000,)"
    R"("pluginVersion":3,"settings":[{"Reconnection interval in seconds":"30"},{"Connection status":"Disconnected"}]})"
    "\n";

// Gives each test a folder with its own entry.tp for the simulator to load. A test usually calls
// start() and then pair(), which finds the port in the transcript, so the fixture does not keep
// it.
class TpSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("tp-sim-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a simulator reads it.
    std::ofstream(dir_ / "entry.tp") << ENTRY_TP;
  }
  // Runs after the test body, whose local simulator has been destroyed by then, so the folder is
  // not removed under a running process.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Port 0 lets the system pick a free port, which allows several simulators at once; one test
  // runs two.
  std::unique_ptr<ChildProcess> start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--entry", (dir_ / "entry.tp").string(), "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return start_simulator(TP_SIM_PATH, args);
  }

  // A plugin that has paired; the info line is checked on the way.
  std::unique_ptr<PluginSocket> pair(ChildProcess& sim) {
    auto plugin = std::make_unique<PluginSocket>(listening_port(sim));
    plugin->send("{\"type\":\"pair\",\"id\":\"QuellBox\"}\n");
    // Taking the info line off the socket here means that a test's first read_line() returns the
    // first line sent after the pairing.
    EXPECT_EQ(plugin->read_line(), INFO_LINE);
    // Typed commands and the plugin's lines reach the simulator by different ways. This wait holds
    // back commands typed later until the simulator has the plugin down as paired.
    sim.write_line("wait paired");
    return plugin;
  }

  std::filesystem::path dir_;
};

TEST_F(TpSimTest, AnswersThePairingWithInfoCarryingTheSettings) {
  auto sim = start();
  // The returned plugin is not kept, so it disconnects at once; the info line has been checked
  // inside pair() by then.
  pair(*sim);
  EXPECT_TRUE(sim->line_with("<- pair QuellBox")) << sim->output();

  // A setting given on the command line replaces entry.tp's default in the info.
  auto other =
      start({"--setting", "reconnection=5", "--sdk-version", "7", "--tp-version", "4.4.2"});
  PluginSocket plugin(listening_port(*other));
  // This pairing ends in "\r\n" where pair() sends "\n": both line endings are accepted.
  plugin.send("{\"type\":\"pair\",\"id\":\"QuellBox\"}\r\n");
  // "reconnection=5" found its setting by the beginning of the name, whatever the case, and the
  // other setting keeps its default. The version code follows the same sum as in INFO_LINE: 4.4.2
  // gives 400000 + 4000 + 2 = 404002.
  EXPECT_EQ(
      plugin.read_line(),
      R"({"type":"info","status":"paired","sdkVersion":7,"tpVersionString":"4.4.2","tpVersionCode":404002,)"
      R"("pluginVersion":3,"settings":[{"Reconnection interval in seconds":"5"},{"Connection status":"Disconnected"}]})"
      "\n");
}

TEST_F(TpSimTest, RefusesAPairWithAnotherIdAndDropsThePlugin) {
  auto sim = start();
  PluginSocket plugin(listening_port(*sim));
  // A message ahead of the pairing draws a warning but does not end the connection: the pair sent
  // after it is still read and judged.
  plugin.send("{\"type\":\"stateUpdate\",\"id\":\"quellbox.state.mute\",\"value\":\"active\"}\n");
  // Differs from the declared id only in its capitals, which is enough to be refused.
  plugin.send("{\"type\":\"pair\",\"id\":\"quellbox\"}\n");
  EXPECT_TRUE(sim->line_with("before pair")) << sim->output();
  EXPECT_TRUE(sim->line_with(
      R"(error: pair with id "quellbox", but entry.tp declares the plugin id "QuellBox")"))
      << sim->output();
  // An empty line alone could also mean a timeout. at_end() then confirms that the simulator
  // closed the connection without sending an info line.
  EXPECT_EQ(plugin.read_line(), "");
  EXPECT_TRUE(plugin.at_end());
}

TEST_F(TpSimTest, CommandsPutTouchPortalsLinesOnTheWire) {
  struct Case {
    const char* command;
    const char* line;
  };
  // An action can be named by the end of its id, as long as that fits a single one: toggle_mute
  // will do, while raise_hand needs the zoom in front. "set" sends all the settings and not just
  // the changed one. "close" comes last because it asks the plugin to leave.
  const Case cases[] = {
      {"press toggle_mute choices=On",
       R"({"type":"action","pluginId":"QuellBox","actionId":"quellbox.action.toggle_mute","data":[{"id":"quellbox.action.toggle_mute.choices","value":"On"}]})"},
      // Fields left out carry entry.tp's default, as on a button the user never edited.
      {"press quellbox.action.toggle_mute",
       R"({"type":"action","pluginId":"QuellBox","actionId":"quellbox.action.toggle_mute","data":[{"id":"quellbox.action.toggle_mute.choices","value":"Toggle"}]})"},
      {R"(press custom_action quellbox.action.custom_action.name="Raise Hand \"now\"")",
       R"({"type":"action","pluginId":"QuellBox","actionId":"quellbox.action.custom_action","data":[{"id":"quellbox.action.custom_action.name","value":"Raise Hand \"now\""}]})"},
      {"press zoom.raise_hand",
       R"({"type":"action","pluginId":"QuellBox","actionId":"quellbox.action.zoom.raise_hand","data":[]})"},
      {"down push_to_talk",
       R"({"type":"down","pluginId":"QuellBox","actionId":"quellbox.action.push_to_talk","data":[]})"},
      {"up push_to_talk",
       R"({"type":"up","pluginId":"QuellBox","actionId":"quellbox.action.push_to_talk","data":[]})"},
      {"set Reconnection 5",
       R"({"type":"settings","values":[{"Reconnection interval in seconds":"5"},{"Connection status":"Disconnected"}]})"},
      {R"(send {"type":"broadcast","event":"pageChange","pageName":"Main"})",
       R"({"type":"broadcast","event":"pageChange","pageName":"Main"})"},
      {"close", R"({"type":"closePlugin","pluginId":"QuellBox"})"},
  };
  auto sim = start();
  auto plugin = pair(*sim);
  for (const auto& c : cases) {
    sim->write_line(c.command);
    // read_line() keeps the newline, so the comparison also proves that exactly one line ending
    // follows the JSON.
    EXPECT_EQ(plugin->read_line(), std::string(c.line) + "\n") << c.command;
  }
}

TEST_F(TpSimTest, HoldSendsDownThenUpAfterTheHeldTime) {
  auto sim = start();
  auto plugin = pair(*sim);
  sim->write_line("hold push_to_talk 0.3");
  EXPECT_EQ(
      plugin->read_line(),
      R"({"type":"down","pluginId":"QuellBox","actionId":"quellbox.action.push_to_talk","data":[]})"
      "\n");
  // The clock starts when the down line has been read, a little after it was sent, so the measured
  // gap can come out shorter than the 0.3 s held. The lower bound of 250 ms leaves room for that;
  // there is no upper bound, as a busy machine may be late.
  const auto down = std::chrono::steady_clock::now();
  EXPECT_EQ(
      plugin->read_line(),
      R"({"type":"up","pluginId":"QuellBox","actionId":"quellbox.action.push_to_talk","data":[]})"
      "\n");
  EXPECT_GE(std::chrono::steady_clock::now() - down, 250ms);
}

TEST_F(TpSimTest, RefusesWhatEntryTpDoesNotDeclareAndSendsNothing) {
  struct Case {
    const char* command;
    const char* error;
  };
  // Each case fails for a different reason that ENTRY_TP supplies: two actions end in raise_hand,
  // zoom.raise_hand has an empty data list, toggle_mute lacks hasHoldFunctionality, and
  // "Connection" does find its setting, which is then refused as read-only.
  const Case cases[] = {
      {"press toggle_video",
       R"(error: entry.tp declares no action "toggle_video"; declared: quellbox.action.toggle_mute, )"
       "quellbox.action.custom_action, quellbox.action.push_to_talk, "
       "quellbox.action.teams.raise_hand, quellbox.action.zoom.raise_hand"},
      {"press raise_hand",
       R"(error: action "raise_hand" is ambiguous; it could be quellbox.action.teams.raise_hand, )"
       "quellbox.action.zoom.raise_hand"},
      {"press toggle_mute state=On",
       R"(error: action quellbox.action.toggle_mute declares no field "state"; )"
       "declared: quellbox.action.toggle_mute.choices"},
      {"press zoom.raise_hand x=1",
       R"(error: action quellbox.action.zoom.raise_hand has no data fields in entry.tp)"},
      {"press toggle_mute On", R"(error: "On" is not FIELD=VALUE)"},
      {"hold toggle_mute 1", "error: action quellbox.action.toggle_mute cannot be held"},
      {"hold push_to_talk soon", R"(error: "soon" is not a number of seconds)"},
      {"set Connection Connected",
       R"(error: setting "Connection status" is read-only in entry.tp)"},
      {"set Colour red",
       R"(error: entry.tp declares no setting "Colour"; declared: "Reconnection interval in seconds", )"
       R"("Connection status")"},
      {"wait state video active", R"(error: entry.tp declares no state "video")"},
      {"frobnicate", R"(error: unknown command "frobnicate")"},
      {"press \"unterminated", "error: unterminated quote"},
  };
  auto sim = start();
  auto plugin = pair(*sim);
  for (const auto& c : cases) {
    sim->write_line(c.command);
    // Waiting for each error before typing the next command ties the message to the command that
    // caused it.
    EXPECT_TRUE(sim->line_with(c.error)) << c.command << "\n" << sim->output();
  }
  // Nothing went out for the refused commands: the next line is the next good command's.
  sim->write_line("press zoom.raise_hand");
  EXPECT_EQ(
      plugin->read_line(),
      R"({"type":"action","pluginId":"QuellBox","actionId":"quellbox.action.zoom.raise_hand","data":[]})"
      "\n");
}

TEST_F(TpSimTest, ShowsWhatThePluginPublishesAndPassesOverBadLines) {
  auto sim = start();
  auto plugin = pair(*sim);
  // 2 << 20 is 2097152, the number of bytes that the warning below reports; the newline is not
  // counted.
  const std::string huge(2 << 20, 'x');
  // Good and bad lines go out together, so the test also shows that reading picks up again at the
  // right place after a bad line, even after the oversized one.
  plugin->send(
      "{\"type\":\"stateUpdate\",\"id\":\"quellbox.state.mute\",\"value\":\"active\"}\n"
      "not json\n" +
      huge +
      "\n"
      "{\"type\":\"stateUpdate\",\"id\":\"quellbox.state.mute\",\"value\":1}\n"
      "{\"type\":\"stateUpdate\",\"id\":\"quellbox.state.nope\",\"value\":\"x\"}\n"
      "{\"type\":\"stateUpdate\",\"id\":\"quellbox.state.control\",\"value\":\"t\xffq\"}\n"
      "{\"type\":\"settingUpdate\",\"name\":\"Connection status\",\"value\":\"Connected\"}\n"
      "{\"type\":\"choiceUpdate\",\"id\":\"quellbox.action.custom_action.name\",\"value\":[\"raise-"
      "hand\",\"toggle-chat\"]}\n"
      "{\"type\":\"stateUpdate\",\"id\":\"quellbox.state.mute\",\"value\":\"active\"}\n"
      "{\"type\":\"whatever\"}\n");
  // One entry per line sent, in the same order. The last state line reads "(unchanged)" because
  // the update in between, with the number 1 as its value, was passed over and left "active" in
  // place.
  const char* expected[] = {
      R"(<- state quellbox.state.mute = "active")",
      "warning: line from the plugin is not JSON, passed over",
      "warning: a line of 2097152 bytes from the plugin is over the limit; passed over",
      "warning: stateUpdate of quellbox.state.mute whose value is not a string",
      "warning: stateUpdate of quellbox.state.nope, which entry.tp does not declare; declared: "
      "quellbox.state.mute, "
      "quellbox.state.control",
      "warning: line from the plugin is not JSON",  // invalid UTF-8
      R"(<- setting "Connection status" = "Connected")",
      R"(<- choices quellbox.action.custom_action.name = ["raise-hand", "toggle-chat"])",
      R"(<- state quellbox.state.mute = "active" (unchanged))",
      R"(warning: unknown message type "whatever")",
  };
  for (const auto* line : expected)
    EXPECT_TRUE(sim->line_with(line)) << line << "\n" << sim->output();

  // The waits see the same picture, and a value from the new choice list raises no warning.
  sim->write_line("wait state mute active");
  sim->write_line("wait setting \"Connection status\" Connected");
  // "name" stands for quellbox.action.custom_action.name: the waits accept the end of an id as the
  // press command does.
  sim->write_line("wait choices name raise-hand toggle-chat");
  // ENTRY_TP gives this field an empty choice list, so "toggle-chat" is a known value only because
  // of the choiceUpdate sent above.
  sim->write_line("press custom_action name=toggle-chat");
  EXPECT_EQ(
      plugin->read_line(),
      R"({"type":"action","pluginId":"QuellBox","actionId":"quellbox.action.custom_action","data":[{"id":"quellbox.action.custom_action.name","value":"toggle-chat"}]})"
      "\n");
  sim->write_line("press custom_action name=other");
  EXPECT_TRUE(sim->line_with(
      R"(warning: "other" is not among the choices of quellbox.action.custom_action.name)"));
  sim->write_line("show states");
  EXPECT_TRUE(sim->line_with(R"(  quellbox.state.mute = "active")"));
  // The control state still shows its default, since the one update sent for it held invalid UTF-8
  // and was passed over.
  EXPECT_TRUE(sim->line_with(R"(  quellbox.state.control = "system" (default))"));
}

// `options` is inserted as raw JSON, not as a string, so a caller can pass any list. The newline
// is included, which lets several results be joined and sent in one go.
std::string show_notification_line(const std::string& id, const std::string& options) {
  return R"({"type":"showNotification","notificationId":")" + id +
         R"(","title":"QuellBox is not reachable","msg":"Start QuellBox.","options":)" + options +
         "}\n";
}

// The full line expected on the wire, with the newline that read_line() keeps.
std::string click_line(const std::string& id, const std::string& option) {
  return R"({"type":"notificationOptionClicked","notificationId":")" + id + R"(","optionId":")" +
         option + "\"}\n";
}

TEST_F(TpSimTest, ShowsNotificationsAndClicksTheirOptions) {
  const std::string unreachable = "quellbox.notification.unreachable";
  const std::string two_options =
      R"([{"id":"retry","title":"Try again now"},{"id":"later","title":"Later"}])";
  auto sim = start();
  // Typed before any plugin has connected. The same command after the pairing gets a different
  // error, so the two situations are told apart.
  sim->write_line("click");
  EXPECT_TRUE(sim->line_with("error: no plugin is paired; notificationOptionClicked not sent"))
      << sim->output();
  auto plugin = pair(*sim);
  sim->write_line("click");
  EXPECT_TRUE(sim->line_with("error: the plugin has shown no notification")) << sim->output();

  plugin->send(show_notification_line(unreachable, two_options));
  EXPECT_TRUE(sim->line_with(
      R"(<- notification quellbox.notification.unreachable "QuellBox is not reachable": )"
      R"("Start QuellBox." options retry="Try again now" later="Later")"))
      << sim->output();
  sim->write_line("wait notification unreachable");
  // Without arguments: the last one shown, its first option.
  sim->write_line("click");
  // "retry" is the first of the two options in the list, which is what a click without arguments
  // picks.
  EXPECT_EQ(plugin->read_line(), click_line(unreachable, "retry"));
  EXPECT_TRUE(sim->line_with(
      R"(-> notificationOptionClicked quellbox.notification.unreachable retry ("Try again now"))"));

  // Touch Portal takes one click per showing.
  sim->write_line("click unreachable later");
  EXPECT_TRUE(sim->line_with("error: notification quellbox.notification.unreachable was handled"))
      << sim->output();
  sim->write_line("show notifications");
  EXPECT_TRUE(sim->line_with(R"(later="Later" (handled))")) << sim->output();

  // Shown again under its id, it replaces the first and takes a click again.
  plugin->send(show_notification_line(unreachable, R"([{"id":"later","title":"Later"}])"));
  // This id and the next both end in ".other", which makes "other" ambiguous in the refused clicks
  // below.
  plugin->send(show_notification_line("quellbox.notification.other", two_options));
  plugin->send(show_notification_line("quellbox.update.other", two_options));
  // update.other was sent last, so once it is there the two before it have arrived as well, and
  // the clicks below meet all three.
  sim->write_line("wait notification update.other");
  sim->write_line("wait notification " + unreachable);
  // "retry" belonged to the first showing, and the replacement offers just "later". "update" fails
  // because it is in the middle of an id, where a short name has to match the end. The list of ids
  // shows that a replaced notification keeps its place.
  const struct {
    const char* command;
    const char* error;
  } refused[] = {
      {"click unreachable retry",
       R"(error: notification quellbox.notification.unreachable has no option "retry"; its )"
       "options: later"},
      {"click other", R"(error: notification "other" is ambiguous; it could be )"
                      "quellbox.notification.other, quellbox.update.other"},
      {"click update",
       R"(error: the plugin has shown no notification "update"; shown: )"
       "quellbox.notification.unreachable, quellbox.notification.other, quellbox.update.other"},
  };
  for (const auto& r : refused) {
    sim->write_line(r.command);
    EXPECT_TRUE(sim->line_with(r.error)) << r.command << "\n" << sim->output();
  }
  // The refused click above did not use up this showing: a click with a valid option still goes
  // out.
  sim->write_line("click " + unreachable + " later");
  EXPECT_EQ(plugin->read_line(), click_line(unreachable, "later"));
  // One more part of the id is enough to settle which ".other" is meant.
  sim->write_line("click notification.other");
  EXPECT_EQ(plugin->read_line(), click_line("quellbox.notification.other", "retry"));
}

TEST_F(TpSimTest, PassesOverANotificationTouchPortalWouldNotShow) {
  // Each line has a single fault, so the reason in the warning can be tied to it. In the last one
  // the first option is complete and the second lacks its title, hence options[1]: the positions
  // count from 0.
  const struct {
    const char* line;
    const char* warning;
  } cases[] = {
      {R"({"type":"showNotification","title":"t","msg":"m","options":[{"id":"o","title":"O"}]})",
       R"(showNotification that Touch Portal passes over (no "notificationId" string))"},
      {R"({"type":"showNotification","notificationId":"n","title":5,"msg":"m","options":[{"id":"o","title":"O"}]})",
       R"(showNotification that Touch Portal passes over (no "title" string))"},
      {R"({"type":"showNotification","notificationId":"n","title":"t","options":[{"id":"o","title":"O"}]})",
       R"(showNotification that Touch Portal passes over (no "msg" string))"},
      {R"({"type":"showNotification","notificationId":"n","title":"t","msg":"m","options":[]})",
       R"(showNotification that Touch Portal passes over (no "options" list with at least one option))"},
      {R"({"type":"showNotification","notificationId":"n","title":"t","msg":"m","options":{"id":"o"}})",
       R"(showNotification that Touch Portal passes over (no "options" list with at least one option))"},
      {R"({"type":"showNotification","notificationId":"n","title":"t","msg":"m","options":["o"]})",
       "showNotification that Touch Portal passes over (options[0] is not an object)"},
      {R"({"type":"showNotification","notificationId":"n","title":"t","msg":"m","options":[{"id":"o","title":"O"},{"id":"p"}]})",
       R"(showNotification that Touch Portal passes over (options[1] has no "title" string))"},
  };
  auto sim = start();
  auto plugin = pair(*sim);
  for (const auto& c : cases) {
    plugin->send(std::string(c.line) + "\n");
    EXPECT_TRUE(sim->line_with(std::string("warning: ") + c.warning)) << c.line << "\n"
                                                                      << sim->output();
  }
  // None of the lines above was stored, not even those that carried the id "n".
  sim->write_line("click n");
  EXPECT_TRUE(sim->line_with("error: the plugin has shown no notification")) << sim->output();

  // A runaway plugin's ids are bounded; an id already shown is still replaced.
  const std::string option = R"([{"id":"o","title":"O"}])";
  std::string lines;
  // Makes 1001 ids, n0 to n1000. The first 1000 fill the table, and n1000 is the one passed over.
  for (int i = 0; i <= 1000; ++i)
    lines += show_notification_line("n" + std::to_string(i), option);
  plugin->send(lines);
  EXPECT_TRUE(sim->line_with("warning: showNotification of a new id passed over: 1000 ids shown"))
      << sim->output();
  plugin->send(show_notification_line("n7", R"([{"id":"again","title":"Again"}])"));
  // Shown before the click: the two reach the simulator by different ways.
  ASSERT_TRUE(sim->line_with(R"(again="Again")")) << sim->output();
  sim->write_line("click n7");
  // The click names no option, so "again" proves that the replacement's list is in use; the first
  // showing of n7 would have given "o".
  EXPECT_EQ(plugin->read_line(), click_line("n7", "again"));
}

TEST_F(TpSimTest, WarnsWhenThePluginOutstaysClosePluginAndSeesItGo) {
  auto sim = start();
  auto plugin = pair(*sim);
  sim->write_line("close");
  // The plugin reads the request but stays connected, which is what brings on the warning.
  EXPECT_EQ(plugin->read_line(), R"({"type":"closePlugin","pluginId":"QuellBox"})"
                                 "\n");
  EXPECT_TRUE(sim->line_with("warning: the plugin is still connected 500 ms after closePlugin"))
      << sim->output();
  // Ends the connection from the plugin's side, and the transcript must name the plugin as the one
  // that closed it.
  plugin->close();
  EXPECT_TRUE(sim->line_with("tp-sim: plugin disconnected (closed by the plugin, "))
      << sim->output();

  // A new plugin process can pair again.
  pair(*sim);
}

TEST_F(TpSimTest, ScriptsGetAnExitStatus) {
  struct Case {
    std::vector<std::string> options;
    const char* script;
    int status;
  };
  // With --strict the first failure ends the script with status 1, be it a wait that timed out or
  // a press with no plugin paired. In the third case quit comes before the bad command, which is
  // therefore not reached, and the status is 0.
  const Case cases[] = {
      {{"--strict", "--wait-timeout", "0.2"}, "echo first\nwait paired\necho never\n", 1},
      {{"--strict"}, "press toggle_mute\n", 1},  // no plugin paired
      {{"--strict"}, "show actions\nquit\nfrobnicate\n", 0},
      {{}, "frobnicate\n", 0},  // end of input ends it; without --strict a failure does not count
  };
  for (const auto& c : cases) {
    auto sim = start(c.options);
    sim->write_line(c.script);
    // End of input is what ends the simulator in the last case, whose script has no quit.
    sim->close_input();
    EXPECT_EQ(sim->wait_for_exit(), c.status) << c.script << sim->output();
    // Matters for the first case: the echo after the failed wait must not run. The other scripts
    // don't contain the word.
    EXPECT_EQ(sim->output().find("never"), std::string::npos) << sim->output();
  }
}

TEST_F(TpSimTest, PutsTheLabelInFrontOfEveryLineAheadOfTheTimestamp) {
  auto sim = start({"--label", "tp| ", "--timestamps"});
  auto plugin = pair(*sim);
  sim->write_line("press toggle_mute");
  sim->write_line("echo done");
  // The bracket closes the timestamp, so this matches the echoed line with the time in front. The
  // assertion stops the test here, as the checks below need a transcript that reaches this far.
  ASSERT_TRUE(sim->line_with("] done")) << sim->output();
  const auto lines = sim->lines();
  for (const auto& line : lines)
    EXPECT_TRUE(line.starts_with("tp| [")) << line;
  // A lower bound, so that the loop can't pass for want of lines to look at.
  EXPECT_GE(lines.size(), 5u);  // loaded, listening, connected, pair, info, the command, ...
}

// Uses the entry.tp from the source tree instead of the fixture's small one, so a change there
// that breaks loading or renames one of the ids below fails here.
TEST(TpSimEntry, LoadsThePluginsCommittedEntryTp) {
  auto sim =
      start_simulator(TP_SIM_PATH, {"--entry", QB_SOURCE_DIR "/packaging/entry.tp", "--port", "0"});
  PluginSocket plugin(listening_port(*sim));
  plugin.send("{\"type\":\"pair\",\"id\":\"QuellBox\"}\n");
  // Looks for a part of the line, so that settings added to that file don't break this check.
  EXPECT_NE(plugin.read_line().find(R"("status":"paired")"), std::string::npos);
  sim->write_line("press toggle_mute choices=On");
  EXPECT_NE(plugin.read_line().find(R"("actionId":"quellbox.action.toggle_mute")"),
            std::string::npos);
  // Zero seconds is a valid hold: down and up still go out as two lines, in that order.
  sim->write_line("hold push_to_talk 0");
  EXPECT_NE(plugin.read_line().find(R"("type":"down")"), std::string::npos);
  EXPECT_NE(plugin.read_line().find(R"("type":"up")"), std::string::npos);
  // The plugin's own action and the settings the user sets.
  sim->write_line("press reconnect");
  EXPECT_EQ(
      plugin.read_line(),
      R"({"type":"action","pluginId":"QuellBox","actionId":"quellbox.action.reconnect","data":[]})"
      "\n");
  // The quotes keep a name with a space together as one argument.
  sim->write_line("set \"Log level\" debug");
  // The searched text spans three neighbouring settings, so their order in entry.tp is checked
  // along with their values.
  EXPECT_NE(plugin.read_line().find(R"({"Log level":"debug"},{"Log file":""},)"
                                    R"({"Notify when QuellBox is unreachable":"Yes"})"),
            std::string::npos);
  // The beginning of the name is enough, as no other setting there starts the same way.
  sim->write_line("set Notify No");
  EXPECT_NE(plugin.read_line().find(R"({"Notify when QuellBox is unreachable":"No"})"),
            std::string::npos);
  sim->write_line("set \"Log file\" x");
  EXPECT_TRUE(sim->line_with(R"(error: setting "Log file" is read-only in entry.tp)"));
}

}  // namespace
