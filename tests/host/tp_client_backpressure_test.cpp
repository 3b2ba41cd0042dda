// A Touch Portal that sends faster than the handlers finish: the client holds it back instead
// of queueing without bound, loses nothing, and still ends at once when it must.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <latch>
#include <mutex>

#include <gmock/gmock.h>

#include "client_harness.hpp"
#include "host/worker_pool.hpp"

namespace host_test {
namespace {

// Above this many events waiting for a worker the client stops handing lines over (see
// TPClient::backlog()); the post that crosses it is the last.
constexpr std::size_t MOST_QUEUED = 256 + 1;
const std::size_t WORKERS = host::WorkerPoolOptions{}.max_threads;
constexpr std::size_t LINE_CAP = std::size_t{4} << 20;
constexpr std::size_t READ_CHUNK = 64 * 1024;
const std::string CLOSE_PLUGIN = R"({"type":"closePlugin","pluginId":"QuellBox"})";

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
    return backlog;
  }

  // Waits until every worker is in a handler and all `total` press lines (plus `extra` bytes
  // behind them) are accounted for: started, queued as events, or held as bytes. False on
  // timeout.
  bool wait_held(std::size_t total, std::size_t line_bytes, std::size_t extra = 0) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto backlog = sample();
      const std::size_t started = run.recorder.delivered().size();
      held = backlog;
      if (started == WORKERS && total >= started + backlog.events &&
          backlog.bytes == (total - started - backlog.events) * line_bytes + extra) {
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  ClientRun run;
  std::atomic<std::size_t> most_queued{0};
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

TEST(Backpressure, AFloodIsHeldAtTheHighMarkThenDeliveredWholeAndInOrder) {
  constexpr std::size_t PRESSES = 5000;
  const std::size_t line_bytes = press(0).size() + 1;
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
  ASSERT_TRUE(f.wait_held(PRESSES, line_bytes, CLOSE_PLUGIN.size() + 1))
      << f.run.recorder.delivered().size() << " started, " << f.held.events << " queued, "
      << f.held.bytes << " bytes held";
  EXPECT_TRUE(f.run.log->contains(
      "debug|257 events wait for a worker thread; reading from Touch Portal paused"));
  // Paused, nothing more is parsed however long the handlers take.
  std::this_thread::sleep_for(200ms);
  const auto later = f.sample();
  EXPECT_EQ(later.events, f.held.events);
  EXPECT_EQ(later.bytes, f.held.bytes);

  f.open();
  f.run.expect_normal_end();  // closePlugin came last; its handler disconnects
  ASSERT_TRUE(f.run.recorder.wait_for(PRESSES + 1));
  EXPECT_LE(f.most_queued.load(), MOST_QUEUED);
  // Parsed in the order sent, each line once; every press reached its handler.
  EXPECT_EQ(received_lines(*f.run.log), lines);
  std::vector<std::string> ids;
  for (const auto& d : f.run.recorder.delivered())
    if (d.event == "onAction") ids.push_back(action_id_of(d.data));
  EXPECT_EQ(sorted(ids), press_ids(PRESSES));
  EXPECT_TRUE(f.run.log->contains("debug|Reading from Touch Portal again"));
}

TEST(Backpressure, BeyondTheLineCapTouchPortalIsHeldBackByTcp) {
  // 5.5 MB in all: more than the events started and queued (0.65 MB) and the bytes held can
  // take.
  constexpr std::size_t PRESSES = 2700;
  constexpr std::size_t PAD_BYTES = 2000;
  FloodRun f(spdlog::level::info);
  f.run.start_paired();
  for (std::size_t i = 0; i < PRESSES; ++i)
    f.run.tp.send_line(press(i, PAD_BYTES));
  ASSERT_TRUE(f.run.recorder.wait_for(WORKERS, 10s));
  // Reading stops once the held bytes reach the line cap; more than half the buffer is unparsed
  // then.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (f.sample().bytes <= LINE_CAP / 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  for (int i = 0; i < 60; ++i) {
    const auto backlog = f.sample();
    ASSERT_GT(backlog.bytes, LINE_CAP / 2);
    ASSERT_LE(backlog.bytes, LINE_CAP + READ_CHUNK);
    std::this_thread::sleep_for(5ms);
  }
  f.open();
  ASSERT_TRUE(f.run.recorder.wait_for(PRESSES, 60s));
  EXPECT_LE(f.most_queued.load(), MOST_QUEUED);
  EXPECT_EQ(sorted(f.run.recorder.action_ids()), press_ids(PRESSES));
  const auto drained = f.sample();
  EXPECT_EQ(drained.events, 0u);
  EXPECT_EQ(drained.bytes, 0u);
}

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
  constexpr std::size_t PRESSES = 5000;
  std::string flood;
  for (std::size_t i = 0; i < PRESSES; ++i)
    flood += press(i) + '\n';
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

}  // namespace
}  // namespace host_test
