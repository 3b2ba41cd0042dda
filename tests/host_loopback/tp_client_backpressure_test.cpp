// A Touch Portal that sends faster than the handlers finish: the lines of one read are handled
// before the next read, so the rest waits in TCP instead of in the plugin; nothing is lost, the
// order is kept, and a close behind a flood is still seen in time.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <iostream>
#include <mutex>

#include <gmock/gmock.h>

#include "client_harness.hpp"
#include "eventually.hpp"
#include "latch.hpp"
#include "sanitizer_build.hpp"
#include "tables/limits.hpp"

namespace host_test {
namespace {

// The client holds at most what one read brings behind the start of a line; with the lines
// here (at most 2 kB) that is within the bound the client has always kept.
constexpr std::size_t HELD_BOUND = limits::TP_MAX_HELD_BYTES;
constexpr std::size_t READ_CHUNK = limits::TP_READ_BYTES;
const std::string CLOSE_PLUGIN = R"({"type":"closePlugin","pluginId":"QuellBox"})";
const std::string NOT_READING =
    "error|Exception in onAction handler: Touch Portal is not reading: more than 8388608 bytes "
    "wait to be sent";
// Touch Portal ends a plugin half a second after closePlugin. A sanitizer build runs the same
// code several times slower (ThreadSanitizer takes about 0.4 s here), and is given more.
#if QB_SANITIZER_BUILD
constexpr auto CLOSE_SEEN_WITHIN = 2s;
#else
constexpr auto CLOSE_SEEN_WITHIN = 500ms;
#endif

std::string press_id(std::size_t i) {
  const std::string digits = std::to_string(i);
  return "p" + std::string(5 - std::min<std::size_t>(digits.size(), 5), '0') + digits;
}

// A press line of the same length for every i, `pad` bytes of it in the action's data.
std::string press(std::size_t i, std::size_t pad = 0) {
  return R"({"type":"action","pluginId":"QuellBox","actionId":")" + press_id(i) +
         R"(","data":[{"id":"pad","value":")" + std::string(pad, 'x') + R"("}]})";
}

std::vector<std::string> press_ids(std::size_t count) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < count; ++i)
    ids.push_back(press_id(i));
  return ids;
}

std::string flood_of(std::size_t presses, std::size_t pad = 0) {
  std::string flood;
  for (std::size_t i = 0; i < presses; ++i)
    flood += press(i, pad) + '\n';
  return flood;
}

// A client whose first press handler waits until open() is called, holding the loop as a slow
// handler would, so that what Touch Portal sends piles up; every handler samples what the
// client holds, and so does the test.
class FloodRun {
 public:
  explicit FloodRun(spdlog::level::level_enum level) {
    run.logger->set_level(level);
    run.client.set_handlers({
        .onAction =
            [this](const host::Action& action) {
              run.recorder.record("onAction", action);
              sample();
              gate_.wait();
              if (echo) run.client.state_update("echo", action.action_id + *echo);
            },
        .onShutdown =
            [this](const host::Close& close) {
              run.recorder.record("onShutdown", close);
              run.client.disconnect();
            },
    });
  }
  ~FloodRun() { open(); }  // before the loop is joined

  void open() {
    std::call_once(opened_, [this] { gate_.count_down(); });
  }

  host::TPClient::Backlog sample() {
    const host::TPClient::Backlog backlog = run.client.backlog();
    std::size_t seen = most_bytes.load();
    while (backlog.bytes > seen && !most_bytes.compare_exchange_weak(seen, backlog.bytes)) {
    }
    return backlog;
  }

  // The action ids delivered, in delivery order, and whether all ran on the loop's thread.
  std::vector<std::string> press_ids_delivered() {
    std::vector<std::string> ids;
    for (const auto& d : run.recorder.delivered()) {
      if (d.event != "onAction") continue;
      ids.push_back(action_id_of(d.data));
      EXPECT_EQ(d.thread, run.loop.id());
    }
    return ids;
  }

  ClientRun run;
  std::atomic<std::size_t> most_bytes{0};
  std::optional<std::string> echo;  // each press's handler echoes its id with this behind it

 private:
  testing_support::Latch gate_{1};
  std::once_flag opened_;
};

std::vector<std::string> received_lines(LogCapture& log) {
  std::vector<std::string> lines;
  const std::string prefix = "debug|Received from Touch Portal: ";
  for (const std::string& record : log.lines())
    if (record.starts_with(prefix)) lines.push_back(record.substr(prefix.size()));
  return lines;
}

TEST(Backpressure, WhileAHandlerRunsNothingMoreIsReadThenTheFloodArrivesWholeAndInOrder) {
  constexpr std::size_t PRESSES = 5000;
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < PRESSES; ++i)
    lines.push_back(press(i));
  lines.push_back(CLOSE_PLUGIN);

  FloodRun f(spdlog::level::debug);
  f.run.start_paired();
  f.run.tp.send_raw(flood_of(PRESSES) + CLOSE_PLUGIN + '\n');
  ASSERT_TRUE(f.run.recorder.wait_for(1));
  // The first press holds the loop: what its read brought waits, the rest waits in TCP.
  std::this_thread::sleep_for(200ms);
  const auto held = f.sample();
  EXPECT_GT(held.bytes, press(0).size());
  EXPECT_LE(held.bytes, READ_CHUNK);
  EXPECT_EQ(f.run.recorder.delivered().size(), 1u);
  EXPECT_EQ(received_lines(*f.run.log).size(), 1u);

  f.open();
  f.run.expect_normal_end();  // closePlugin came last; its handler disconnects
  ASSERT_TRUE(f.run.recorder.wait_for(PRESSES + 1));
  EXPECT_LE(f.most_bytes.load(), HELD_BOUND + READ_CHUNK);
  // Parsed in the order sent, each line once; every press reached its handler, in that order.
  EXPECT_EQ(received_lines(*f.run.log), lines);
  EXPECT_EQ(f.press_ids_delivered(), press_ids(PRESSES));
  EXPECT_EQ(f.run.recorder.delivered().back().event, "onShutdown");
}

TEST(Backpressure, BeyondOneReadTouchPortalIsHeldBackByTcp) {
  // 5.5 MB in all, lines of 2 kB, so that a line is a small part of a read.
  constexpr std::size_t PRESSES = 2700;
  constexpr std::size_t PAD_BYTES = 2000;
  FloodRun f(spdlog::level::info);
  f.run.start_paired();
  for (std::size_t i = 0; i < PRESSES; ++i)
    f.run.tp.send_line(press(i, PAD_BYTES));
  ASSERT_TRUE(f.run.recorder.wait_for(1));
  for (int i = 0; i < 60; ++i) {
    const auto backlog = f.sample();
    ASSERT_LE(backlog.bytes, READ_CHUNK);
    ASSERT_EQ(f.run.recorder.delivered().size(), 1u);
    std::this_thread::sleep_for(5ms);
  }
  f.open();
  ASSERT_TRUE(f.run.recorder.wait_for(PRESSES, 60s));
  EXPECT_LE(f.most_bytes.load(), HELD_BOUND + READ_CHUNK);
  EXPECT_EQ(f.press_ids_delivered(), press_ids(PRESSES));
  // Counted again with each read, after its lines are handled.
  EXPECT_TRUE(testing_support::eventually([&] { return f.sample().bytes == 0; }));
}

// Quick handlers behind a flood: an end that comes while it is handled (Touch Portal closing
// behind it, disconnect(), a signal) is seen between two reads, and the presses handled are the
// first ones, in order.
TEST(Backpressure, AnEndDuringAFloodIsSeenAndThePressesBeforeItAreHandledInOrder) {
  struct Case {
    const char* name;
    std::function<void(FloodRun&)> end;
    std::string error;  // what connect() throws, "" for a normal end
    bool all_handled;   // the end came behind every press
  };
  const Case cases[] = {
      {"Touch Portal closes the connection", [](FloodRun& f) { f.run.tp.close_connection(); }, "",
       true},
      {"disconnect()", [](FloodRun& f) { f.run.client.disconnect(); }, "", false},
      {"SIGTERM", [](FloodRun&) { std::thread([] { std::raise(SIGTERM); }).join(); }, "interrupted",
       false},
  };
  constexpr std::size_t PRESSES = 5000;
  const std::string flood = flood_of(PRESSES);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FloodRun f(spdlog::level::info);
    f.open();
    f.run.start_paired();
    f.run.tp.send_raw(flood);
    ASSERT_TRUE(f.run.recorder.wait_for(1));
    c.end(f);
    EXPECT_EQ(f.run.end_error(), c.error);
    EXPECT_TRUE(f.run.tp.wait_for_plugin_close());
    const auto ids = f.press_ids_delivered();
    EXPECT_EQ(ids, press_ids(ids.size()));
    if (c.all_handled) {
      EXPECT_EQ(ids.size(), PRESSES);
    }
    EXPECT_LE(f.most_bytes.load(), HELD_BOUND + READ_CHUNK);
  }
}

// A close that comes behind lines the client has not read is seen once they are handled: with
// a slow handler holding a flood back, Touch Portal closes just as it ends, and the close is
// seen well within the half second Touch Portal gives a plugin after closePlugin.
TEST(Backpressure, BehindAFloodACloseIsSeenWithinHalfASecond) {
  struct Case {
    const char* name;
    std::function<void(FloodRun&)> close;
  };
  const Case cases[] = {
      {"closePlugin", [](FloodRun& f) { f.run.tp.send_line(CLOSE_PLUGIN); }},
      {"Touch Portal closes the connection", [](FloodRun& f) { f.run.tp.close_connection(); }},
  };
  // Lines of 2 kB: 450 kB, several reads' worth.
  constexpr std::size_t PRESSES = 220;
  constexpr std::size_t PAD_BYTES = 2000;
  const std::string flood = flood_of(PRESSES, PAD_BYTES);
  ASSERT_GT(flood.size(), HELD_BOUND + READ_CHUNK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FloodRun f(spdlog::level::info);
    f.run.start_paired();
    f.run.tp.send_raw(flood);
    ASSERT_TRUE(f.run.recorder.wait_for(1));
    const auto sent = std::chrono::steady_clock::now();
    c.close(f);
    f.open();
    std::exception_ptr error;
    ASSERT_TRUE(f.run.ended(5s, error)) << "connect() did not return";
    const auto seen = std::chrono::steady_clock::now() - sent;
    EXPECT_FALSE(error);
    std::cout << "[ figure ] " << c.name << " behind " << PRESSES << " presses of 2 kB seen in "
              << std::chrono::duration<double, std::milli>(seen).count() << " ms\n";
    EXPECT_LT(seen, CLOSE_SEEN_WITHIN);
    EXPECT_EQ(f.press_ids_delivered(), press_ids(PRESSES));
    EXPECT_LE(f.most_bytes.load(), HELD_BOUND + READ_CHUNK);
    EXPECT_TRUE(f.run.tp.wait_for_plugin_close());
  }
}

// Touch Portal stops reading, with as much waiting to be sent as the client keeps, and floods
// the plugin with presses that each echo a state: every echo fails alone, logged as its
// handler's exception, what waits to be sent stays within the outbox's cap, what is held unread
// within one read, and closePlugin behind the flood still ends the connection in time.
TEST(Backpressure, AFloodWhileTouchPortalStopsReadingStaysBoundedAndClosePluginIsObeyed) {
  constexpr std::size_t PRESSES = 5000;
  FloodRun f(spdlog::level::info);
  f.echo = "";
  f.open();
  f.run.start_paired();
  f.run.tp.pause_reading();
  // Two values in turn (a repeated one would not be sent), until the client takes no more.
  const std::string values[] = {std::string(64 * 1024, 'v'), std::string(64 * 1024, 'w')};
  const std::string full = f.run.on_loop([&] {
    for (std::size_t sent = 0; sent < 100000; ++sent) {
      try {
        f.run.client.state_update("s", values[sent % 2]);
      } catch (const std::runtime_error& e) {
        return std::string(e.what());
      }
    }
    return std::string("the client took 6 GB");
  });
  ASSERT_EQ("error|Exception in onAction handler: " + full, NOT_READING);

  const auto sent = std::chrono::steady_clock::now();
  f.run.tp.send_raw(flood_of(PRESSES) + CLOSE_PLUGIN + '\n');
  std::exception_ptr error;
  ASSERT_TRUE(f.run.ended(10s, error)) << "connect() did not return";
  const auto seen = std::chrono::steady_clock::now() - sent;
  EXPECT_FALSE(error);
  std::cout << "[ figure ] closePlugin behind " << PRESSES
            << " echoed presses, Touch Portal not reading, obeyed in "
            << std::chrono::duration<double, std::milli>(seen).count() << " ms\n";
  EXPECT_LT(seen, CLOSE_SEEN_WITHIN);
  EXPECT_EQ(f.press_ids_delivered(), press_ids(PRESSES));
  EXPECT_EQ(f.run.recorder.delivered().back().event, "onShutdown");
  // The echoes that still fitted under the cap went out; the rest failed, each alone.
  EXPECT_GT(f.run.log->count(NOT_READING), 0u);
  EXPECT_LE(f.most_bytes.load(), HELD_BOUND + READ_CHUNK);
  f.run.tp.resume_reading();
  EXPECT_TRUE(f.run.tp.wait_for_plugin_close());
}

}  // namespace
}  // namespace host_test
