// A Touch Portal that sends faster than the handlers finish: the client holds it back instead
// of queueing without bound, loses nothing, and still ends at once when it must.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <iostream>
#include <latch>
#include <mutex>

#include <gmock/gmock.h>

#include "client_harness.hpp"
#include "eventually.hpp"
#include "host/worker_pool.hpp"
#include "sanitizer_build.hpp"

namespace host_test {
namespace {

// Above this many events waiting for a worker the client stops handing lines over (see
// TPClient::backlog()); the post that crosses it is the last.
constexpr std::size_t MOST_QUEUED = 64 + 1;
// At this many the client reads on.
constexpr std::size_t LOW_MARK = 16;
const std::size_t WORKERS = host::WorkerPoolOptions{}.max_threads;
// Paused, the client stops reading once it holds this many bytes; a read adds up to a chunk.
constexpr std::size_t HELD_BOUND = 64 * 1024;
constexpr std::size_t READ_CHUNK = 64 * 1024;
const std::string CLOSE_PLUGIN = R"({"type":"closePlugin","pluginId":"QuellBox"})";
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

// In press order; the handlers run on many threads, so they record in about that order only.
std::vector<std::string> sorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// A client whose press handlers all wait until open() is called, so that what Touch Portal
// sends piles up; the most events ever seen queued, sampled by every handler and by wait_held().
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
            },
        .onShutdown =
            [this](const host::Close& close) {
              run.recorder.record("onShutdown", close);
              run.client.disconnect();
            },
    });
  }
  ~FloodRun() { open(); }  // before the client waits for its handlers

  void open() {
    std::call_once(opened_, [this] { gate_.count_down(); });
  }

  host::TPClient::Backlog sample() {
    const host::TPClient::Backlog backlog = run.client.backlog();
    std::size_t seen = most_queued.load();
    while (backlog.events > seen && !most_queued.compare_exchange_weak(seen, backlog.events)) {
    }
    seen = most_bytes.load();
    while (backlog.bytes > seen && !most_bytes.compare_exchange_weak(seen, backlog.bytes)) {
    }
    return backlog;
  }

  // Waits until every worker is in a handler, the client hands over no more lines, and all
  // `total` press lines (plus `extra` bytes behind them) are accounted for: started, queued as
  // events, or held as bytes. The pool starts its workers one by one, and their first tasks can
  // drain the queue to the low mark after the client paused, so that it hands over more: only
  // paused with every worker busy is what it holds settled. False on timeout.
  bool wait_held(std::size_t total, std::size_t line_bytes, std::size_t extra = 0) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      // A worker takes its event before it records it: counted first, the started ones are
      // not counted again among the events.
      const std::size_t started = run.recorder.delivered().size();
      const auto backlog = sample();
      held = backlog;
      if (started == WORKERS && backlog.paused && total >= started + backlog.events &&
          backlog.bytes == (total - started - backlog.events) * line_bytes + extra) {
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Waits until every worker is in a handler, the client hands over no more lines, and it has
  // stopped reading with what it may hold. A failure on timeout, with what was last seen.
  testing::AssertionResult wait_held_at_bound() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::size_t started = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      started = run.recorder.delivered().size();
      held = sample();
      if (started == WORKERS && held.paused && !held.reading) return testing::AssertionSuccess();
      std::this_thread::sleep_for(5ms);
    }
    return testing::AssertionFailure()
           << started << " started, " << held.events << " queued, " << held.bytes
           << " bytes held, paused " << held.paused << ", reading " << held.reading;
  }

  ClientRun run;
  std::atomic<std::size_t> most_queued{0};
  std::atomic<std::size_t> most_bytes{0};
  host::TPClient::Backlog held;  // as wait_held() last saw it

 private:
  std::latch gate_{1};
  std::once_flag opened_;
};

std::vector<std::string> received_lines(LogCapture& log) {
  std::vector<std::string> lines;
  const std::string prefix = "debug|Received from Touch Portal: ";
  for (const std::string& record : log.lines())
    if (record.starts_with(prefix)) lines.push_back(record.substr(prefix.size()));
  return lines;
}

// The events waiting, as each "reading paused" line of the log gives them: the count taken
// just after the post that went over the mark, which a worker may have lowered by then.
std::vector<std::size_t> pauses(LogCapture& log) {
  const std::string prefix = "debug|";
  const std::string suffix = " events wait for a worker thread; reading from Touch Portal paused";
  std::vector<std::size_t> counts;
  for (const std::string& record : log.lines())
    if (record.starts_with(prefix) && record.ends_with(suffix))
      counts.push_back(std::stoul(record.substr(prefix.size())));
  return counts;
}

TEST(Backpressure, AFloodIsHeldAtTheHighMarkThenDeliveredWholeAndInOrder) {
  constexpr std::size_t PRESSES = 5000;
  std::string flood;
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < PRESSES; ++i) {
    lines.push_back(press(i));
    flood += lines.back() + '\n';
  }
  lines.push_back(CLOSE_PLUGIN);
  flood += CLOSE_PLUGIN + '\n';

  FloodRun f(spdlog::level::debug);
  f.run.start_paired();
  f.run.tp.send_raw(flood);
  // More than the client holds: the rest waits in TCP.
  ASSERT_TRUE(f.wait_held_at_bound());
  EXPECT_LE(f.held.bytes, HELD_BOUND + READ_CHUNK);
  EXPECT_GT(f.held.events, LOW_MARK);
  EXPECT_LE(f.held.events, MOST_QUEUED);
  const auto paused = pauses(*f.run.log);
  EXPECT_FALSE(paused.empty());
  EXPECT_LE(*std::max_element(paused.begin(), paused.end()), MOST_QUEUED);
  // Paused, nothing more is parsed however long the handlers take.
  std::this_thread::sleep_for(200ms);
  const auto later = f.sample();
  EXPECT_EQ(later.events, f.held.events);
  EXPECT_EQ(later.bytes, f.held.bytes);

  f.open();
  f.run.expect_normal_end();  // closePlugin came last; its handler disconnects
  ASSERT_TRUE(f.run.recorder.wait_for(PRESSES + 1));
  EXPECT_LE(f.most_queued.load(), MOST_QUEUED);
  EXPECT_LE(f.most_bytes.load(), HELD_BOUND + READ_CHUNK);
  // Parsed in the order sent, each line once; every press reached its handler.
  EXPECT_EQ(received_lines(*f.run.log), lines);
  std::vector<std::string> ids;
  for (const auto& d : f.run.recorder.delivered())
    if (d.event == "onAction") ids.push_back(action_id_of(d.data));
  EXPECT_EQ(sorted(ids), press_ids(PRESSES));
  EXPECT_TRUE(f.run.log->contains("debug|Reading from Touch Portal again"));
}

TEST(Backpressure, BeyondTheHeldBoundTouchPortalIsHeldBackByTcp) {
  // 5.5 MB in all: more than the events started and queued (0.26 MB) and the bytes held can
  // take; lines of 2 kB, so that a line is a small part of the bound.
  constexpr std::size_t PRESSES = 2700;
  constexpr std::size_t PAD_BYTES = 2000;
  FloodRun f(spdlog::level::info);
  f.run.start_paired();
  for (std::size_t i = 0; i < PRESSES; ++i)
    f.run.tp.send_line(press(i, PAD_BYTES));
  // Reading stops once the held bytes reach the bound; more than half the buffer is unparsed
  // then.
  ASSERT_TRUE(f.wait_held_at_bound());
  for (int i = 0; i < 60; ++i) {
    const auto backlog = f.sample();
    ASSERT_GT(backlog.bytes, HELD_BOUND / 2);
    ASSERT_LE(backlog.bytes, HELD_BOUND + READ_CHUNK);
    std::this_thread::sleep_for(5ms);
  }
  f.open();
  ASSERT_TRUE(f.run.recorder.wait_for(PRESSES, 60s));
  EXPECT_LE(f.most_queued.load(), MOST_QUEUED);
  EXPECT_LE(f.most_bytes.load(), HELD_BOUND + READ_CHUNK);
  EXPECT_EQ(sorted(f.run.recorder.action_ids()), press_ids(PRESSES));
  // The held bytes are counted again just after a hand-over, which the handlers may outrun.
  EXPECT_TRUE(testing_support::eventually([&] {
    const auto drained = f.sample();
    return drained.events == 0 && drained.bytes == 0;
  }));
}

// Held below the bound, the client reads on: Touch Portal going away is seen at once, however
// long the handlers take.
TEST(Backpressure, WhileHeldTheConnectionStillEndsAtOnce) {
  struct Case {
    const char* name;
    std::function<void(FloodRun&)> end;
    std::string error;  // what connect() throws, "" for a normal end
  };
  const Case cases[] = {
      {"Touch Portal closes the connection", [](FloodRun& f) { f.run.tp.close_connection(); }, ""},
      {"disconnect()", [](FloodRun& f) { f.run.client.disconnect(); }, ""},
      {"SIGTERM", [](FloodRun&) { std::thread([] { std::raise(SIGTERM); }).join(); },
       "interrupted"},
  };
  // 47 kB in all, under the bound.
  constexpr std::size_t PRESSES = 500;
  std::string flood;
  for (std::size_t i = 0; i < PRESSES; ++i)
    flood += press(i) + '\n';
  ASSERT_LT(flood.size(), HELD_BOUND);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FloodRun f(spdlog::level::info);
    f.run.start_paired();
    f.run.tp.send_raw(flood);
    ASSERT_TRUE(f.wait_held(PRESSES, press(0).size() + 1));
    const std::size_t unparsed = PRESSES - WORKERS - f.held.events;
    c.end(f);
    EXPECT_EQ(f.run.end_error(), c.error);
    EXPECT_TRUE(f.run.tp.wait_for_plugin_close());
    // connect() returned with every handler still waiting.
    EXPECT_EQ(f.run.recorder.delivered().size(), WORKERS);
    EXPECT_TRUE(f.run.log->contains("info|The connection ended with " + std::to_string(unparsed) +
                                    " received messages not yet handled"));
    EXPECT_LE(f.most_queued.load(), MOST_QUEUED);
  }
}

// Past the bound, a close comes after lines the client has not read: it is seen once they are
// handed over. Held at the bound with every worker busy and the backlog over its mark, Touch
// Portal closes just as the handlers go on, and the close is seen well within the half second
// Touch Portal gives a plugin after closePlugin.
TEST(Backpressure, PastTheBoundACloseIsSeenWithinHalfASecond) {
  struct Case {
    const char* name;
    std::function<void(FloodRun&)> close;
  };
  const Case cases[] = {
      {"closePlugin", [](FloodRun& f) { f.run.tp.send_line(CLOSE_PLUGIN); }},
      {"Touch Portal closes the connection", [](FloodRun& f) { f.run.tp.close_connection(); }},
  };
  // Lines of 2 kB, so that few lines fill what the client holds: 450 kB, more than the events
  // started and queued and the bytes held take.
  constexpr std::size_t PRESSES = 220;
  constexpr std::size_t PAD_BYTES = 2000;
  std::string flood;
  for (std::size_t i = 0; i < PRESSES; ++i)
    flood += press(i, PAD_BYTES) + '\n';
  const std::size_t line_bytes = press(0, PAD_BYTES).size() + 1;
  ASSERT_GT(flood.size(), (WORKERS + MOST_QUEUED) * line_bytes + HELD_BOUND + READ_CHUNK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FloodRun f(spdlog::level::info);
    f.run.start_paired();
    f.run.tp.send_raw(flood);
    ASSERT_TRUE(f.wait_held_at_bound());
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
    EXPECT_LE(f.most_bytes.load(), HELD_BOUND + READ_CHUNK);
    EXPECT_LE(f.most_queued.load(), MOST_QUEUED);
    EXPECT_TRUE(f.run.tp.wait_for_plugin_close());
  }
}

}  // namespace
}  // namespace host_test
