// The QuellBox client alone, on a fake link the test drives: the rules it keeps (identify once
// per connection, the list request on every open, the reconnection interval) and the events it
// makes of QuellBox's frames. No sockets, no real time: the loop is never run.
#include "net/quellbox_client.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <boost/asio/io_context.hpp>

#include "log_capture.hpp"
#include "tables/status_fields.hpp"

namespace {

using testing_support::LogCapture;

// Compared byte for byte with what reaches the link, so the spaces and the order of the members
// count.
const std::string IDENTIFY =
    R"({"source": "plugin", "action": "identify", "identifier": "TouchPortal"})";
const std::string LIST_REQUEST =
    R"({"source": "plugin", "action": "list-custom-actions", "identifier": "TouchPortal"})";

// What the client asked of its link, a line per call other than send: "start", "changed",
// "retry", "close".
struct LinkRecord {
  // Grows over the whole test unless the test clears it, so expected lists of calls are
  // cumulative.
  std::vector<std::string> calls;
  std::vector<std::string> frames;  // what was sent, in order
  // Set by the test, not by start(): it decides whether FakeLink::send accepts a frame or throws.
  bool connected = false;
  net::LinkCallbacks callbacks;  // the client's, to drive it
};

// The client owns the link, so the link keeps nothing itself: it writes to a LinkRecord held by
// the fixture, which the test can still read after the client has dropped the link.
class FakeLink final : public net::Link {
 public:
  explicit FakeLink(LinkRecord& record) : record_(record) {}
  void start() override { record_.calls.push_back("start"); }
  void reconnect_interval_changed() override { record_.calls.push_back("changed"); }
  void retry_now() override { record_.calls.push_back("retry"); }
  std::uint64_t send(std::string text) override {
    // Throws before recording, so `frames` holds accepted frames and no refused ones.
    if (!record_.connected) throw peer::NotConnected(net::NOT_CONNECTED);
    record_.frames.push_back(std::move(text));
    // The size after the push numbers the frames from 1: the first send returns 1, the second 2.
    return record_.frames.size();
  }
  bool connected() const noexcept override { return record_.connected; }
  std::size_t queued_bytes() const noexcept override { return 0; }
  std::uint64_t unwritten_from() const noexcept override { return 0; }
  void close(std::function<void()> closed) override {
    record_.calls.push_back("close");
    // Reports the close before returning, as the loop that could deliver it later is never run; a
    // test can check the result on its next line.
    if (closed) closed();
  }

 private:
  // The record must outlive the link. The fixture declares `link` before `client`, so the client,
  // and any link it still owns, is destroyed first.
  LinkRecord& record_;
};

// Members are initialized in the order declared, and that order matters: the client is built from
// `loop` and `logger`, and its link factory uses `links_made` and `link`, so all four stand before
// it. The constructor body runs last, when `events`, which the handlers append to, exists too.
class QuellBoxClient : public ::testing::Test {
 protected:
  QuellBoxClient() {
    // spdlog loggers start at info level, which would drop the debug lines that several tests look
    // for.
    logger->set_level(spdlog::level::debug);
    // Each handler turns its event into one line of text, so a test can compare what reached the
    // plugin, and in which order, with a plain list of strings.
    client.set_handlers({
        .on_open = [this] { events.push_back("open"); },
        .on_status_update =
            [this](const net::StatusUpdate& status) {
              std::string text = "status";
              // Values carry no names of their own: value i belongs to STATUS_FIELDS[i], so the
              // order of that table is the order in the expected text.
              for (std::size_t i = 0; i < status.values.size(); ++i)
                text += " " + std::string(quellbox::STATUS_FIELDS[i].name) + "=" + status.values[i];
              events.push_back(text);
            },
        .on_custom_actions =
            [this](const net::CustomActions& actions) {
              std::string text = "actions";
              for (const auto& name : actions.names)
                text += " [" + name + "]";
              events.push_back(text);
            },
        .on_close =
            [this](int code, std::string_view reason) {
              events.push_back("close " + std::to_string(code) + " " + std::string(reason));
            },
        .on_attempt_failed =
            [this](std::string_view reason) { events.push_back("failed " + std::string(reason)); },
    });
  }

  // The link opens: connected, and the client told.
  void open() {
    // Must come before on_open: the client sends its identify and list request from inside that
    // callback, and FakeLink::send throws while this is false.
    link.connected = true;
    link.callbacks.on_open();
  }
  // The open connection ends.
  void lose() {
    // Cleared first, so that anything sent from within on_close or after it is refused, as on a
    // lost connection.
    link.connected = false;
    link.callbacks.on_close(1006, "gone");
  }

  std::shared_ptr<LogCapture> log = std::make_shared<LogCapture>();
  std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("client", log);
  boost::asio::io_context loop;  // never run
  LinkRecord link;
  int links_made = 0;
  // The factory runs when the client wants a link, not when the fixture is built. It counts the
  // links and keeps the callbacks, through which the test then plays the network.
  net::QuellBoxClient client{loop, logger, [this](net::LinkCallbacks callbacks) {
                               ++links_made;
                               link.callbacks = std::move(callbacks);
                               return std::make_unique<FakeLink>(link);
                             }};
  std::vector<std::string> events;
};

// A second open while a link exists adds neither a link nor a second "start", and an open after
// the close does nothing at all.
TEST_F(QuellBoxClient, OpensOneLinkOnceAndNoneAfterTheClose) {
  EXPECT_FALSE(client.link_active());
  client.qb_open_websocket();
  client.qb_open_websocket();
  EXPECT_EQ(links_made, 1);
  EXPECT_EQ(link.calls, std::vector<std::string>{"start"});
  EXPECT_TRUE(client.link_active());
  // The link is active as soon as it is started, but the websocket counts as open only once the
  // link is connected.
  EXPECT_FALSE(client.qb_websocket_is_open());
  open();
  EXPECT_TRUE(client.qb_websocket_is_open());
  bool closed = false;
  client.qb_close_websocket([&] { closed = true; });
  EXPECT_TRUE(closed);
  EXPECT_FALSE(client.link_active());
  client.qb_open_websocket();
  EXPECT_EQ(links_made, 1);
  EXPECT_EQ(link.calls, (std::vector<std::string>{"start", "close"}));
}

// One identify goes out per connection, however often it is asked for, and losing the connection
// makes the next open send it again. The list request has no such limit.
TEST_F(QuellBoxClient, IdentifiesOncePerConnectionAndAsksForTheListOnEveryOpen) {
  client.qb_open_websocket();
  struct Step {
    const char* what;
    std::function<void()> run;
    std::vector<std::string> frames;  // sent by the step
    std::vector<std::string> events;  // handed to the plugin by the step
  };
  // The steps build on each other and must run in this order: "identify again" sends nothing
  // because "first open" already did, and "second open" sends again because "lost" came between.
  const Step steps[] = {
      {"first open", [&] { open(); }, {IDENTIFY, LIST_REQUEST}, {"open"}},
      {"identify again", [&] { client.qb_websocket_identify(); }, {}, {}},
      {"list again", [&] { client.qb_websocket_request_custom_actions(); }, {LIST_REQUEST}, {}},
      {"lost", [&] { lose(); }, {}, {"close 1006 gone"}},
      {"second open", [&] { open(); }, {IDENTIFY, LIST_REQUEST}, {"open"}},
      {"identify on it", [&] { client.qb_websocket_identify(); }, {}, {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // Cleared before each step, so that the step is compared with its own frames and events alone.
    link.frames.clear();
    events.clear();
    step.run();
    EXPECT_EQ(link.frames, step.frames);
    EXPECT_EQ(events, step.events);
  }
  EXPECT_EQ(log->count("info|QuellBox websocket opened"), 2u);
  EXPECT_EQ(log->count("info|QuellBox websocket closed."), 1u);
  // Two, one for each open: the two explicit identify calls send nothing and must log nothing
  // either. The list request below is logged three times, for the two opens and the one explicit
  // call.
  EXPECT_EQ(log->count("debug|QuellBox sending websocket action: identify"), 2u);
  EXPECT_EQ(log->count("debug|QuellBox requesting custom actions list"), 3u);
}

// An identify that threw must not count as sent, or the next connection would never be identified.
TEST_F(QuellBoxClient, TheIdentifyThatFailedIsSentOnTheNextConnection) {
  client.qb_open_websocket();
  // Opened, then gone before the identify went out: the open's sends throw.
  link.connected = false;
  EXPECT_THROW(link.callbacks.on_open(), peer::NotConnected);
  // The sends come before the plugin is told: when they throw, its open handler has not been
  // called.
  EXPECT_TRUE(events.empty());
  link.callbacks.on_close(1006, "");
  link.frames.clear();
  open();
  EXPECT_EQ(link.frames, (std::vector<std::string>{IDENTIFY, LIST_REQUEST}));
}

// Runs the same cases in three states: no link, a link without a connection, and an open
// connection. The typed calls must fail alike in the first two and send exactly one frame in the
// third.
TEST_F(QuellBoxClient, TypedSendsAreTheirFrames) {
  struct Case {
    std::function<void()> send;
    std::string frame;
    std::string logged;  // "" for none
  };
  const Case cases[] = {
      {[&] { client.send_toggle("toggle_mute", "on"); },
       R"({"source": "plugin", "action": "toggle_mute", "identifier": "TouchPortal", "state": "on"})",
       "toggle_mute"},
      {[&] { client.send_toggle("toggle_video", "toggle"); },
       R"({"source": "plugin", "action": "toggle_video", "identifier": "TouchPortal", "state": "toggle"})",
       "toggle_video"},
      {[&] { client.send_custom_action("raise-hand"); },
       R"({"source": "plugin", "action": "custom-action", "identifier": "TouchPortal", "name": "raise-hand"})",
       "custom-action"},
      {[&] { client.send_custom_action(""); },
       R"({"source": "plugin", "action": "custom-action", "identifier": "TouchPortal", "name": ""})",
       "custom-action"},
      {[&] { client.send_command("leave_meeting"); },
       R"({"source": "plugin", "action": "leave_meeting", "identifier": "TouchPortal"})",
       "leave_meeting"},
      {[&] { client.qb_websocket_send_action("react-wow"); },
       R"({"source": "plugin", "action": "react-wow", "identifier": "TouchPortal"})", "react-wow"},
  };
  // Before any link, and while the link has no connection, each throws as the link does.
  for (const auto& c : cases) {
    EXPECT_THROW(c.send(), peer::NotConnected) << c.frame;
  }
  client.qb_open_websocket();
  for (const auto& c : cases) {
    EXPECT_THROW(c.send(), peer::NotConnected) << c.frame;
  }
  open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    // Drops the frames of the case before, and for the first case the identify and list request
    // that open() caused.
    link.frames.clear();
    c.send();
    EXPECT_EQ(link.frames, std::vector<std::string>{c.frame});
    EXPECT_TRUE(log->contains("debug|QuellBox sending websocket action: " + c.logged +
                              ", message: " + c.frame));
  }
  try {
    client.send_command("x");
    link.connected = false;
    client.send_command("x");
    FAIL() << "sent without a connection";
  } catch (const peer::NotConnected& e) {
    // Spelled out here rather than taken from net::NOT_CONNECTED, so that a change to that
    // constant's text is noticed.
    EXPECT_STREQ(e.what(), "QuellBox websocket is not connected");
  }
}

TEST_F(QuellBoxClient, FramesBecomeEventsAndTheRestIsPassedOverOnce) {
  struct Case {
    std::string frame;
    std::vector<std::string> events;
    std::string passed_over;  // the debug line's reason; "" when nothing is said
  };
  // Fields missing from a status get their defaults, and a custom action with an empty name is
  // left out. An unknown action is passed over in silence, while a frame that is not a JSON
  // object, or is nested too deeply, also gets a debug line with the reason.
  const Case cases[] = {
      {R"({"action": "update-status", "mute": "active", "control": "zoom"})",
       {"status mute=active call=inactive video=inactive record=inactive share=inactive "
        "control=zoom"},
       ""},
      {R"({"action":"list-custom-actions","custom_actions":[{"name":"a"},{"name":""},{"name":"b"}]})",
       {"actions [a] [b]"},
       ""},
      {R"({"action":"list-custom-actions"})", {"actions"}, ""},
      {R"({"action": "something-else"})", {}, ""},
      {"{}", {}, ""},
      {"[]", {}, "not a JSON object"},
      {"not json", {}, "not JSON: "},
      {R"({"action": "update-status", "mute": )" + std::string(5000, '[') + std::string(5000, ']') +
           "}",
       {},
       "nested too deeply"},
  };
  client.qb_open_websocket();
  open();
  for (const auto& c : cases) {
    // Cut to 80 characters because the nested frame is over 10000 long.
    SCOPED_TRACE(c.frame.substr(0, 80));
    events.clear();
    // The number of lines so far is also the index of the first new one: lines[before] has to be
    // the frame itself, and whatever follows is about passing it over.
    const auto before = log->lines().size();
    link.callbacks.on_message(c.frame);
    EXPECT_EQ(events, c.events);
    const auto lines = log->lines();
    ASSERT_GE(lines.size(), before + 1);
    EXPECT_EQ(lines[before], "debug|QuellBox websocket message: " + c.frame);
    std::vector<std::string> ignoring;
    for (auto i = before + 1; i < lines.size(); ++i)
      ignoring.push_back(lines[i]);
    if (c.passed_over.empty()) {
      EXPECT_EQ(ignoring, std::vector<std::string>{});
    } else {
      ASSERT_EQ(ignoring.size(), 1u);
      // rfind with position 0 tests for a prefix: after "not JSON: " comes further text that the
      // table does not fix.
      EXPECT_EQ(ignoring[0].rfind("debug|Ignoring QuellBox message: " + c.passed_over, 0), 0u)
          << ignoring[0];
    }
  }
}

TEST_F(QuellBoxClient, AFailedAttemptReachesThePlugin) {
  client.qb_open_websocket();
  link.callbacks.on_attempt_failed("Connection refused");
  EXPECT_EQ(events, std::vector<std::string>{"failed Connection refused"});
}

// The client holds the interval and the link asks for it through a callback, so a value set before
// there is a link still reaches it. A later change is also announced to the link, but setting the
// same value again is not.
TEST_F(QuellBoxClient, HoldsTheIntervalAndAppliesItsChangeToTheLink) {
  EXPECT_EQ(client.reconnection_interval(), std::chrono::seconds(30));
  EXPECT_TRUE(client.set_reconnection_interval(std::chrono::seconds(5)));  // no link yet
  client.qb_open_websocket();
  EXPECT_EQ(link.callbacks.reconnect_interval(), std::chrono::seconds(5));
  struct Case {
    double seconds;
    bool changed;
    std::vector<std::string> calls;  // of the link, since the start
  };
  // The calls add up from row to row: 5 equals the value already set, so nothing but "start" is
  // there; the first 2.5 adds "changed", the second adds nothing, and 86400 adds one more.
  const Case cases[] = {
      {5, false, {"start"}},
      {2.5, true, {"start", "changed"}},
      {2.5, false, {"start", "changed"}},
      {86400, true, {"start", "changed", "changed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(client.set_reconnection_interval(std::chrono::duration<double>(c.seconds)),
              c.changed);
    // Exact comparison of doubles is fine here, since 5, 2.5 and 86400 all have exact binary
    // forms.
    EXPECT_EQ(link.callbacks.reconnect_interval().count(), c.seconds);
    EXPECT_EQ(client.reconnection_interval().count(), c.seconds);
    EXPECT_EQ(link.calls, c.calls);
  }
  client.reconnect_now();
  EXPECT_EQ(link.calls.back(), "retry");
}

}  // namespace
