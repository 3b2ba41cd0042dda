// Everything at once for a few seconds: presses from several threads, a stream of QuellBox
// status messages, push-to-talk taps and setting changes. Meant for ThreadSanitizer as much as
// for its own checks: each press is one whole frame, frames never interleave, and every state
// Touch Portal is shown comes from one consistent status mirror.
#include <map>
#include <string>
#include <utility>

#include "plugin_run.hpp"

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kDuration = 3s;
constexpr int kPressThreads = 4;
constexpr std::string_view kPushToTalk = "quellbox.action.push_to_talk";

constexpr std::array<std::string_view, 3> kToggles{"video", "share", "record"};

std::string custom_press(const std::string& name) {
  return action_line("quellbox.action.custom_action",
                     R"([{"id":"quellbox.action.custom_action.name","value":")" + name + R"("}])");
}

// Status message `k` has a value of its own in each field, so that a published set of six
// shows which message it came from.
std::string status_message(int k) {
  const auto v = std::to_string(k);
  return R"({"action":"update-status","mute":"m)" + v + R"(","call":"c)" + v + R"(","video":"v)" +
         v + R"(","record":"r)" + v + R"(","share":"s)" + v + R"(","control":"x)" + v + R"("})";
}

struct StateLine {
  std::string field;  // "mute", ...
  std::string value;
};

std::optional<StateLine> parse_state_line(const std::string& line) {
  const auto json = nlohmann::json::parse(line, nullptr, false);
  if (!json.is_object() || json.value("type", "") != "stateUpdate") return std::nullopt;
  const std::string id = json.value("id", "");
  constexpr std::string_view prefix = "quellbox.state.";
  if (!id.starts_with(prefix)) return std::nullopt;
  return StateLine{id.substr(prefix.size()), json.value("value", "")};
}

TEST(ConcurrencyStress, PressesStatusTapsAndSettingsAtOnce) {
  PluginRun run;
  run.pair_and_open();

  // Each thread waits for the start, then repeats its `step` until the duration is over.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  const auto repeat_for_the_duration = [&](auto step) {
    threads.emplace_back([&go, step]() mutable {
      while (!go)
        std::this_thread::yield();
      for (const auto until = Clock::now() + kDuration; Clock::now() < until;)
        step();
    });
  };

  std::map<std::string, int> expected_frames;  // filled by each thread into its own map
  std::vector<std::map<std::string, int>> per_thread(kPressThreads);
  for (int t = 0; t < kPressThreads; ++t) {
    repeat_for_the_duration([&run, &mine = per_thread[t], t, i = 0]() mutable {
      if (i % 5 == 4) {
        const auto field = std::string(kToggles[(i / 5 + t) % kToggles.size()]);
        run.tp.send_line(action_line("quellbox.action.toggle_" + field));
        ++mine[frame("toggle_" + field, R"("state": "toggle")")];
      } else {
        const auto name = "t" + std::to_string(t) + "-" + std::to_string(i);
        run.tp.send_line(custom_press(name));
        ++mine[frame("custom-action", R"("name": ")" + name + "\"")];
      }
      ++i;
      std::this_thread::sleep_for(1ms);
    });
  }
  int taps = 0;
  repeat_for_the_duration([&] {
    run.tp.send_line(hold_line("down", kPushToTalk));
    std::this_thread::sleep_for(30ms);
    run.tp.send_line(hold_line("up", kPushToTalk));
    ++taps;
    std::this_thread::sleep_for(200ms);
  });
  int statuses = 0;
  repeat_for_the_duration([&] {
    run.qb.send_text(status_message(statuses++));
    std::this_thread::sleep_for(2ms);
  });
  int settings = 0;
  repeat_for_the_duration([&] {
    ++settings;
    run.tp.send_line(R"({"type":"settings","values":[{"Reconnection interval in seconds":")" +
                     std::to_string(settings) + R"("}]})");
    std::this_thread::sleep_for(10ms);
  });

  go = true;
  for (auto& thread : threads)
    thread.join();

  for (const auto& mine : per_thread)
    for (const auto& [text, n] : mine)
      expected_frames[text] += n;
  expected_frames[frame("toggle_mute", R"("state": "off")")] += taps;
  // Each tap's press comes within the pacing second of the one before and overtakes that
  // release, which then sends no mute; the last release mutes.
  const auto mute = frame("toggle_mute", R"("state": "on")");
  expected_frames[mute] += 1;
  std::size_t expected_total = 0;
  for (const auto& [text, n] : expected_frames)
    expected_total += static_cast<std::size_t>(n);

  // Every press arrives as exactly one frame that is one whole expected text.
  std::map<std::string, int> received;
  std::size_t received_total = 0;
  while (received_total < expected_total) {
    const auto next = run.qb.read_frame(15s);
    if (!next) break;
    ++received[*next];
    ++received_total;
  }
  std::this_thread::sleep_for(1200ms);  // the last release's pacing
  for (const auto& extra : run.qb.drain())
    ++received[extra];
  const int mutes = std::exchange(received[mute], 1);
  EXPECT_GE(mutes, 1);
  EXPECT_LE(mutes, taps);
  EXPECT_EQ(received, expected_frames);

  // Handlers run side by side, so which of the stream of settings landed last is open; one
  // sent after them all is the one in force.
  EXPECT_GT(settings, 0);
  run.tp.send_line(R"({"type":"settings","values":[{"Reconnection interval in seconds":"0.5"}]})");
  const auto settled = Clock::now() + 5s;
  while (run.plugin->reconnection_interval().count() != 0.5 && Clock::now() < settled)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(run.plugin->reconnection_interval().count(), 0.5);

  // What Touch Portal was shown. Each status message is published as its six lines together,
  // in order, all six from that one message; messages are published in the order sent.
  std::this_thread::sleep_for(200ms);
  const auto shown = run.tp.drain();
  std::map<std::string, std::string> last_shown;
  int batches = 0;
  int last_batch = -1;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const auto line = parse_state_line(shown[i]);
    ASSERT_TRUE(line) << shown[i];
    last_shown[line->field] = line->value;
    if (line->field != "mute" || line->value.empty() || line->value[0] != 'm') continue;
    const std::string k = line->value.substr(1);
    ASSERT_LE(i + 6, shown.size());
    EXPECT_EQ(
        std::vector<std::string>(shown.begin() + static_cast<std::ptrdiff_t>(i),
                                 shown.begin() + static_cast<std::ptrdiff_t>(i + 6)),
        (std::vector<std::string>{state_line("mute", "m" + k), state_line("call", "c" + k),
                                  state_line("video", "v" + k), state_line("record", "r" + k),
                                  state_line("share", "s" + k), state_line("control", "x" + k)}));
    EXPECT_GT(std::stoi(k), last_batch);
    last_batch = std::stoi(k);
    ++batches;
  }
  EXPECT_EQ(batches, statuses);
  EXPECT_GT(taps, 0);

  // Whatever order the threads took, the last value shown for each state is the mirror's.
  run.plugin->tp_send_states();
  std::map<std::string, std::string> mirror;
  for (int i = 0; i < 6; ++i) {
    const auto line = run.tp.read_line();
    ASSERT_TRUE(line);
    const auto state = parse_state_line(*line);
    ASSERT_TRUE(state) << *line;
    mirror[state->field] = state->value;
  }
  EXPECT_EQ(last_shown, mirror);
  EXPECT_EQ(run.qb.connections(), 1);
}

}  // namespace
}  // namespace testing_support
