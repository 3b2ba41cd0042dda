// The update calls, as the bytes Touch Portal receives.
#include <algorithm>
#include <functional>
#include <map>

#include <gmock/gmock.h>

#include "client_harness.hpp"
#include "joining_thread.hpp"
#include "tables/limits.hpp"

namespace host_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(Updates, EachCallWritesOneCompactLine) {
  struct Case {
    const char* name;
    std::function<void(host::TPClient&)> call;
    std::string line;
  };
  const Case cases[] = {
      {"state", [](auto& c) { c.state_update("quellbox.state.mute", "active"); },
       R"({"type":"stateUpdate","id":"quellbox.state.mute","value":"active"})"},
      {"state, empty value", [](auto& c) { c.state_update("s", ""); },
       R"({"type":"stateUpdate","id":"s","value":""})"},
      {"state, escapes", [](auto& c) { c.state_update("q\"b\\", "line\nbreak\ttab\x01"); },
       R"({"type":"stateUpdate","id":"q\"b\\","value":"line\nbreak\ttab\u0001"})"},
      {"state, UTF-8 as is", [](auto& c) { c.state_update("s", "Grüße ✓ 🎤"); },
       R"({"type":"stateUpdate","id":"s","value":"Grüße ✓ 🎤"})"},
      {"state, invalid UTF-8 replaced",
       [](auto& c) {
         c.state_update("s\xC3",
                        "a\xFF"
                        "b");
       },
       "{\"type\":\"stateUpdate\",\"id\":\"s\xEF\xBF\xBD\",\"value\":\"a\xEF\xBF\xBD"
       "b\"}"},
      {"setting", [](auto& c) { c.setting_update("Connection status", "Connected"); },
       R"({"type":"settingUpdate","name":"Connection status","value":"Connected"})"},
      {"choices",
       [](auto& c) {
         c.choice_update("quellbox.action.custom_action.name", {"a", "b", "c d"});
       },
       R"({"type":"choiceUpdate","id":"quellbox.action.custom_action.name","value":["a","b","c d"]})"},
      {"no choices", [](auto& c) { c.choice_update("f", {}); },
       R"({"type":"choiceUpdate","id":"f","value":[]})"},
      {"choices, invalid UTF-8 replaced",
       [](auto& c) {
         c.choice_update("f", {"\xFE", "ok"});
       },
       "{\"type\":\"choiceUpdate\",\"id\":\"f\",\"value\":[\"\xEF\xBF\xBD\",\"ok\"]}"},
      {"notification",
       [](auto& c) {
         c.show_notification("quellbox.notification.unreachable", "QuellBox is not reachable",
                             "Start \"QuellBox\".\nIt is tried again.",
                             {{"retry", "Try again now"}});
       },
       R"({"type":"showNotification","notificationId":"quellbox.notification.unreachable",)"
       R"("title":"QuellBox is not reachable","msg":"Start \"QuellBox\".\nIt is tried again.",)"
       R"("options":[{"id":"retry","title":"Try again now"}]})"},
      {"notification, options in order",
       [](auto& c) {
         c.show_notification("n", "t", "", {{"b", "Second ✓"}, {"a", "First"}});
       },
       R"({"type":"showNotification","notificationId":"n","title":"t","msg":"",)"
       R"("options":[{"id":"b","title":"Second ✓"},{"id":"a","title":"First"}]})"},
      {"notification, invalid UTF-8 replaced",
       [](auto& c) {
         c.show_notification("n\xC3", "t\xFF", "m\xFE", {{"o\xC3", "\xFF"}});
       },
       "{\"type\":\"showNotification\",\"notificationId\":\"n\xEF\xBF\xBD\","
       "\"title\":\"t\xEF\xBF\xBD\",\"msg\":\"m\xEF\xBF\xBD\","
       "\"options\":[{\"id\":\"o\xEF\xBF\xBD\",\"title\":\"\xEF\xBF\xBD\"}]}"},
  };
  ClientRun run;
  run.start_paired();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run.on_loop([&] { c.call(run.client); });
    EXPECT_EQ(run.tp.read_batch(), std::vector<std::string>{c.line});
    EXPECT_TRUE(run.log->contains("debug|Sent to Touch Portal: " + c.line));
  }
}

TEST(Updates, ManyStatesGoOutAsOneWriteInTheGivenOrder) {
  const std::vector<std::pair<std::string, std::string>> states = {
      {"quellbox.state.mute", "active"}, {"quellbox.state.call", "inactive"},
      {"quellbox.state.video", "ü"},     {"quellbox.state.record", ""},
      {"quellbox.state.share", "x\"y"},  {"quellbox.state.control", "system"}};
  std::vector<std::string> lines;
  for (const auto& [id, value] : states) {
    lines.push_back(
        nlohmann::ordered_json{{"type", "stateUpdate"}, {"id", id}, {"value", value}}.dump());
  }
  ClientRun run;
  run.start_paired();
  run.on_loop([&] { run.client.state_update_many(states); });
  EXPECT_EQ(run.tp.read_batch(), lines);
  for (const auto& line : lines)
    EXPECT_TRUE(run.log->contains("debug|Sent to Touch Portal: " + line));

  run.on_loop([&] {
    run.client.state_update_many({});  // nothing to send, and not an error
    run.client.state_update("after", "empty");
  });
  EXPECT_EQ(run.tp.read_line(), R"({"type":"stateUpdate","id":"after","value":"empty"})");
}

std::string state_line(std::string_view id, std::string_view value) {
  return nlohmann::ordered_json{{"type", "stateUpdate"}, {"id", id}, {"value", value}}.dump();
}

std::string setting_line(std::string_view name, std::string_view value) {
  return nlohmann::ordered_json{{"type", "settingUpdate"}, {"name", name}, {"value", value}}.dump();
}

// After a step's call, a choice update that is always sent: what arrives before it is what the
// call sent.
std::vector<std::string> lines_sent_by(ClientRun& run, const std::function<void()>& call,
                                       const std::string& step) {
  run.on_loop([&] {
    call();
    run.client.choice_update("marker", {step});
  });
  const std::string marker =
      nlohmann::ordered_json{{"type", "choiceUpdate"}, {"id", "marker"}, {"value", {step}}}.dump();
  auto lines = run.tp.read_until(marker);
  if (lines.empty()) return {"(no marker)"};
  lines.pop_back();
  return lines;
}

TEST(Updates, OnlyValuesThatChangeGoOnTheWire) {
  using Client = host::TPClient;
  struct Step {
    const char* name;
    std::function<void(Client&)> call;
    std::vector<std::string> lines;
  };
  const Step steps[] = {
      {"a first state", [](Client& c) { c.state_update("s", "1"); }, {state_line("s", "1")}},
      {"the same value again", [](Client& c) { c.state_update("s", "1"); }, {}},
      {"a changed value", [](Client& c) { c.state_update("s", "2"); }, {state_line("s", "2")}},
      {"back to the earlier value",
       [](Client& c) { c.state_update("s", "1"); },
       {state_line("s", "1")}},
      {"an empty value", [](Client& c) { c.state_update("e", ""); }, {state_line("e", "")}},
      {"the empty value again", [](Client& c) { c.state_update("e", ""); }, {}},
      {"a setting of a state's name",
       [](Client& c) { c.setting_update("s", "1"); },
       {setting_line("s", "1")}},
      {"the setting again", [](Client& c) { c.setting_update("s", "1"); }, {}},
      {"the setting changed",
       [](Client& c) { c.setting_update("s", "0"); },
       {setting_line("s", "0")}},
      {"the state unchanged by the setting", [](Client& c) { c.state_update("s", "1"); }, {}},
      {"many, changed and unchanged mixed",
       [](Client& c) {
         c.state_update_many({{"s", "1"}, {"t", "1"}, {"e", ""}, {"s", "3"}});
       },
       {state_line("t", "1"), state_line("s", "3")}},
      {"many, a state twice in one call",
       [](Client& c) {
         c.state_update_many({{"v", "1"}, {"v", "1"}, {"v", "2"}, {"v", "1"}});
       },
       {state_line("v", "1"), state_line("v", "2"), state_line("v", "1")}},
      {"many, none changed",
       [](Client& c) {
         c.state_update_many({{"t", "1"}, {"s", "3"}});
       },
       {}},
  };
  ClientRun run;
  run.start_paired();
  std::size_t sent = 1;  // the pair line
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(lines_sent_by(
                  run, [&] { step.call(run.client); }, step.name),
              step.lines);
    sent += step.lines.size() + 1;
  }
  // Only what went out is logged as sent.
  const auto records = run.log->lines();
  EXPECT_EQ(std::count_if(
                records.begin(), records.end(),
                [](const std::string& r) { return r.starts_with("debug|Sent to Touch Portal: "); }),
            sent);
}

TEST(Updates, ChoicesAndNotificationsAreSentEvenWhenUnchanged) {
  struct Case {
    const char* name;
    std::function<void(host::TPClient&)> call;
    std::string line;
  };
  const Case cases[] = {
      {"choices",
       [](auto& c) {
         c.choice_update("f", {"a", "b"});
       },
       R"({"type":"choiceUpdate","id":"f","value":["a","b"]})"},
      {"notification",
       [](auto& c) {
         c.show_notification("n", "t", "m", {{"o", "O"}});
       },
       R"({"type":"showNotification","notificationId":"n","title":"t","msg":"m",)"
       R"("options":[{"id":"o","title":"O"}]})"},
  };
  ClientRun run;
  run.start_paired();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 3; ++i) {
      run.on_loop([&] { c.call(run.client); });
      EXPECT_EQ(run.tp.read_line(), c.line);
    }
  }
}

TEST(Updates, ANewPairingStartsWithNothingSent) {
  ClientRun run;
  run.start_paired();
  run.on_loop([&] {
    run.client.state_update("s", "1");
    run.client.setting_update("n", "x");
  });
  EXPECT_EQ(run.tp.read_line(), state_line("s", "1"));
  EXPECT_EQ(run.tp.read_line(), setting_line("n", "x"));
  run.tp.close_connection();
  run.expect_normal_end();

  run.start();
  ASSERT_TRUE(run.tp.wait_for_plugin());
  ASSERT_EQ(run.tp.read_line(), PAIR_LINE);
  EXPECT_EQ(lines_sent_by(
                run,
                [&] {
                  run.client.state_update("s", "1");
                  run.client.setting_update("n", "x");
                },
                "resent"),
            (std::vector<std::string>{state_line("s", "1"), setting_line("n", "x")}));
  EXPECT_EQ(lines_sent_by(
                run,
                [&] {
                  run.client.state_update_many({{"s", "1"}, {"t", "2"}});
                },
                "again"),
            std::vector<std::string>{state_line("t", "2")});
}

// Other threads reach the client by posting their calls to its loop, interleaved there.
TEST(Updates, CallsPostedFromManyThreadsNeverSendTheSameValueTwiceInARow) {
  constexpr int THREADS = 8;
  constexpr int CALLS = 400;
  ClientRun run;
  run.logger->set_level(spdlog::level::info);
  run.start_paired();
  {
    std::vector<testing_support::JoiningThread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&run, t] {
        for (int i = 0; i < CALLS; ++i) {
          // Each thread its own pattern over three values, on one shared state.
          const std::string value(1, static_cast<char>('a' + (i * (t + 1) / 2) % 3));
          run.post([&run, i, value] {
            if (i % 2 == 0) {
              run.client.state_update("shared", value);
            } else {
              run.client.state_update_many({{"shared", value}, {"shared", "z"}});
            }
          });
        }
      });
    }
  }
  run.on_loop([&] { run.client.choice_update("marker", {}); });
  const auto lines = run.tp.read_until(R"({"type":"choiceUpdate","id":"marker","value":[]})");
  ASSERT_FALSE(lines.empty());
  std::string previous;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string value = nlohmann::json::parse(lines[i]).at("value");
    EXPECT_NE(value, previous) << "line " << i;
    previous = value;
  }
}

TEST(Updates, CallsPostedFromManyThreadsEachGoOutWholeAndInEachPostersOrder) {
  constexpr int THREADS = 8;
  constexpr int CALLS = 300;
  ClientRun run;
  run.logger->set_level(spdlog::level::info);
  run.start_paired();
  {
    std::vector<testing_support::JoiningThread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&run, t] {
        const std::string id = "thread" + std::to_string(t);
        const std::string padding(t * 100, 'p');  // lines of different lengths
        for (int i = 0; i < CALLS; ++i) {
          run.post([&run, i, id, padding] {
            if (i % 3 == 0) {
              run.client.state_update_many(
                  {{id, std::to_string(i) + padding}, {id, std::to_string(i + 1) + padding}});
            } else if (i % 3 == 1) {
              run.client.state_update(id, std::to_string(i) + padding);
            } else {
              run.client.setting_update(id, std::to_string(i) + padding);
            }
          });
          if (i % 3 == 0) ++i;
        }
      });
    }
  }
  std::map<std::string, int> next;  // per thread, the sequence number it must send next
  for (int received = 0; received < THREADS * CALLS; ++received) {
    auto line = run.tp.read_line();
    ASSERT_TRUE(line) << "after " << received << " lines";
    const auto message = nlohmann::json::parse(*line, nullptr, false);
    ASSERT_TRUE(message.is_object()) << *line;
    const std::string sender = message.value("type", "") == "settingUpdate"
                                   ? message.value("name", "")
                                   : message.value("id", "");
    const std::string value = message.value("value", "");
    const int t = std::stoi(sender.substr(6));
    EXPECT_EQ(value, std::to_string(next[sender]) + std::string(t * 100, 'p')) << *line;
    EXPECT_EQ(message.value("type", ""), next[sender] % 3 == 2 ? "settingUpdate" : "stateUpdate");
    next[sender] = std::stoi(value) + 1;
  }
  EXPECT_EQ(run.tp.drain(), std::vector<std::string>{});
}

TEST(Updates, ATouchPortalThatStopsReadingGetsABoundedQueueAndDisconnectStillEnds) {
  ClientRun run;
  run.logger->set_level(spdlog::level::info);
  run.start_paired();
  run.tp.pause_reading();
  // Two values in turn: a repeated one would not be sent at all.
  const std::string values[] = {std::string(64 * 1024, 'v'), std::string(64 * 1024, 'w')};
  const std::string& value = values[0];
  std::string error;
  std::size_t sent = 0;
  for (; sent < 100000 && error.empty(); ++sent) {
    try {
      run.on_loop([&] { run.client.state_update("s", values[sent % 2]); });
    } catch (const peer::NotConnected&) {
      error = "NotConnected";
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  }
  EXPECT_EQ(error, "Touch Portal is not reading: more than 8388608 bytes wait to be sent");
  // Well above the queue's 8 MiB: the kernel's socket buffers took the rest.
  EXPECT_GT(sent * value.size(), limits::TP_MAX_PENDING_BYTES);

  run.client.disconnect();  // the flush can't finish; the deadline ends it
  std::exception_ptr ended_with;
  EXPECT_TRUE(run.ended(5s, ended_with))
      << "connect() hangs on a Touch Portal that stopped reading";
  EXPECT_FALSE(ended_with);
  run.tp.resume_reading();
  EXPECT_THROW(run.on_loop([&] { run.client.state_update("s", "v"); }), peer::NotConnected);
}

TEST(Updates, NotConnectedWithoutAConnection) {
  const std::function<void(host::TPClient&)> calls[] = {
      [](auto& c) { c.state_update("s", "v"); },
      [](auto& c) {
        c.state_update_many({{"s", "v"}});
      },
      [](auto& c) { c.state_update_many({}); },
      [](auto& c) { c.setting_update("n", "v"); },
      [](auto& c) { c.choice_update("f", {"a"}); },
      [](auto& c) {
        c.show_notification("n", "t", "m", {{"o", "O"}});
      },
  };
  {
    SCOPED_TRACE("before connect()");
    ClientRun run;
    for (const auto& call : calls)
      EXPECT_THROW(run.on_loop([&] { call(run.client); }), peer::NotConnected);
  }
  {
    SCOPED_TRACE("after Touch Portal closed the connection");
    ClientRun run;
    run.start_paired();
    run.tp.close_connection();
    run.expect_normal_end();
    for (const auto& call : calls)
      EXPECT_THROW(run.on_loop([&] { call(run.client); }), peer::NotConnected);
  }
  {
    SCOPED_TRACE("once disconnect() has returned, before connect() has");
    ClientRun run;
    run.start_paired();
    run.on_loop([&] {
      run.client.state_update("before", "disconnect");
      run.client.disconnect();
    });
    for (const auto& call : calls)
      EXPECT_THROW(run.on_loop([&] { call(run.client); }), peer::NotConnected);
    run.expect_normal_end();
    EXPECT_EQ(run.tp.read_line(), R"({"type":"stateUpdate","id":"before","value":"disconnect"})");
    EXPECT_TRUE(run.tp.wait_for_plugin_close());
    EXPECT_EQ(run.tp.drain(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace host_test
