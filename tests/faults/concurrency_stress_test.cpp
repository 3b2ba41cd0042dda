// Everything at once for a few seconds: presses from several threads, a stream of QuellBox
// status messages, push-to-talk taps and setting changes. Meant for ThreadSanitizer as much as
// for its own checks: each press is one whole frame, frames never interleave, every state
// Touch Portal is shown comes from one consistent status mirror, and none repeats a value
// Touch Portal already holds.
#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plugin_run.hpp"

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto DURATION = 3s;
constexpr int PRESS_THREADS = 4;

constexpr std::array<std::string_view, 3> TOGGLED_STATUSES{"video", "share", "record"};

// The six states in publication order, each with the letter its values in status messages
// start with.
struct Field {
  std::string_view name;
  char letter;
};
constexpr std::array<Field, 6> FIELDS{{{"mute", 'm'},
                                       {"call", 'c'},
                                       {"video", 'v'},
                                       {"record", 'r'},
                                       {"share", 's'},
                                       {"control", 'x'}}};

// Status message `k` has a value of its own in each field ("m7", "c7", ...), so that a
// published state shows which message it came from.
std::string status_value(const Field& field, int k) {
  return field.letter + std::to_string(k);
}

std::string status_message(int k) {
  nlohmann::ordered_json message{{"action", "update-status"}};
  for (const auto& field : FIELDS)
    message[std::string(field.name)] = status_value(field, k);
  return message.dump();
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

// The status message a state's value came from; nothing for a value a toggle or push-to-talk
// set ("active", "inactive").
std::optional<int> message_of(const StateLine& line) {
  const auto field = std::ranges::find(FIELDS, line.field, &Field::name);
  if (field == FIELDS.end() || line.value.size() < 2 || line.value[0] != field->letter)
    return std::nullopt;
  const std::string number = line.value.substr(1);
  if (!std::ranges::all_of(number, [](unsigned char c) { return std::isdigit(c) != 0; }))
    return std::nullopt;
  return std::stoi(number);
}

// What Touch Portal holds on this pairing: the last value it received for each state.
using Held = std::map<std::string, std::string>;  // field -> value

// The lines message `k` puts on the wire while Touch Portal holds `held`: its values that
// differ from those, in publication order.
std::vector<std::string> lines_changing(const Held& held, int k) {
  std::vector<std::string> lines;
  for (const auto& field : FIELDS) {
    const auto value = status_value(field, k);
    const auto now = held.find(std::string(field.name));
    if (now == held.end() || now->second != value) lines.push_back(state_line(field.name, value));
  }
  return lines;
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
      for (const auto until = Clock::now() + DURATION; Clock::now() < until;)
        step();
    });
  };

  std::map<std::string, int> expected_frames;  // filled by each thread into its own map
  std::vector<std::map<std::string, int>> per_thread(PRESS_THREADS);
  for (int t = 0; t < PRESS_THREADS; ++t) {
    repeat_for_the_duration([&run, &mine = per_thread[t], t, i = 0]() mutable {
      if (i % 5 == 4) {
        const auto field = std::string(TOGGLED_STATUSES[(i / 5 + t) % TOGGLED_STATUSES.size()]);
        run.tp.send_line(action_line("quellbox.action.toggle_" + field));
        ++mine[frame("toggle_" + field, R"("state": "toggle")")];
      } else {
        const auto name = "t" + std::to_string(t) + "-" + std::to_string(i);
        run.tp.send_line(custom_action_line(name));
        ++mine[custom_action_frame(name)];
      }
      ++i;
      std::this_thread::sleep_for(1ms);
    });
  }
  int taps = 0;
  repeat_for_the_duration([&] {
    run.tp.send_line(hold_line("down", PUSH_TO_TALK));
    std::this_thread::sleep_for(30ms);
    run.tp.send_line(hold_line("up", PUSH_TO_TALK));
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
  EXPECT_TRUE(run.log->wait_for("info|Reconnection interval is now 0.5 s"));

  // What Touch Portal was shown, applied line by line to what it held after pairing. Each
  // status message is published as the states it changes, together and in publication order;
  // messages are published in the order sent; no line repeats the value Touch Portal holds.
  // Every message's values are new to Touch Portal, so each of them changes all six.
  std::this_thread::sleep_for(200ms);
  const auto shown = run.tp.drain();
  Held held;
  for (const auto& line : disconnected_lines())
    if (const auto state = parse_state_line(line)) held[state->field] = state->value;
  int batches = 0;
  int last_batch = -1;
  for (std::size_t i = 0; i < shown.size();) {
    const auto first = parse_state_line(shown[i]);
    ASSERT_TRUE(first) << shown[i];
    std::size_t lines = 1;  // a toggle's or push-to-talk's one state
    if (const auto k = message_of(*first)) {
      const auto changing = lines_changing(held, *k);
      lines = std::max<std::size_t>(changing.size(), 1);
      ASSERT_LE(i + lines, shown.size()) << "message " << *k;
      EXPECT_EQ(std::vector<std::string>(shown.begin() + static_cast<std::ptrdiff_t>(i),
                                         shown.begin() + static_cast<std::ptrdiff_t>(i + lines)),
                changing);
      EXPECT_GT(*k, last_batch);
      last_batch = *k;
      ++batches;
    }
    for (const auto end = i + lines; i < end; ++i) {
      const auto state = parse_state_line(shown[i]);
      ASSERT_TRUE(state) << shown[i];
      EXPECT_NE(held[state->field], state->value)
          << "line " << i << " repeats what Touch Portal holds: " << shown[i];
      held[state->field] = state->value;
    }
  }
  EXPECT_EQ(batches, statuses);
  EXPECT_GT(taps, 0);
  // Only status messages set these two, so Touch Portal shows them from the last one sent.
  EXPECT_EQ(held["call"], status_value(FIELDS[1], statuses - 1));
  EXPECT_EQ(held["control"], status_value(FIELDS[5], statuses - 1));

  // Whatever order the threads took, Touch Portal holds every value of the mirror: publishing
  // the whole mirror again changes nothing, so nothing goes on the wire.
  PluginProbe::tp_send_states(*run.plugin);
  run.expect_quiet();
  EXPECT_EQ(run.qb.connections(), 1);

  // The interval in force is the one the link waits: the last setting sent.
  run.qb.drop_client();
  EXPECT_TRUE(run.log->wait_for(
      "warning|QuellBox connection to ws://127.0.0.1:" + std::to_string(run.qb.port()) +
      "/ lost; trying again every 0.5 s"));
}

}  // namespace
}  // namespace testing_support
