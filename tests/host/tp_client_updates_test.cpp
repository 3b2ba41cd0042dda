// The update calls, as the bytes Touch Portal receives.
#include <functional>
#include <map>

#include <gmock/gmock.h>

#include "client_harness.hpp"

namespace host_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// All rows share one paired connection, and each row's output is read before the next call, so a
// stray or split line shows up as a mismatch in the row that caused it or the one after.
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
         // A lone lead byte (C3) and a byte that UTF-8 never uses (FF) each come out as U+FFFD,
         // the bytes EF BF BD. The literal is split before "b" because b is a hex digit and would
         // otherwise be read as part of the \x escape.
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
  };
  ClientRun run;
  run.start_paired();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.call(run.client);
    EXPECT_EQ(run.tp.read_batch(), std::vector<std::string>{c.line});
    // ClientRun sets its logger to debug, which this needs: at info level the line would not be
    // captured.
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
    // ordered_json keeps type, id, value in the order written here. Plain nlohmann::json sorts its
    // keys and would put id first, so the text would not match.
    lines.push_back(
        nlohmann::ordered_json{{"type", "stateUpdate"}, {"id", id}, {"value", value}}.dump());
  }
  ClientRun run;
  run.start_paired();
  run.client.state_update_many(states);
  EXPECT_EQ(run.tp.read_batch(), lines);
  for (const auto& line : lines)
    EXPECT_TRUE(run.log->contains("debug|Sent to Touch Portal: " + line));

  run.client.state_update_many({});  // nothing to send, and not an error
  // This update serves as a marker: if the empty call had written anything, the next line read
  // would not be this one.
  run.client.state_update("after", "empty");
  EXPECT_EQ(run.tp.read_line(), R"({"type":"stateUpdate","id":"after","value":"empty"})");
}

TEST(Updates, ConcurrentCallersEachLineWholeAndInEachCallersOrder) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 300;
  ClientRun run;
  run.logger->set_level(spdlog::level::info);
  run.start_paired();
  {
    // The jthreads join at the end of this block, so every call has returned before checking
    // starts. Padding adds up to about 840,000 bytes, well below the queue limit tested further
    // down, even if nothing is read meanwhile.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&run, t] {
        const std::string id = "thread" + std::to_string(t);
        const std::string padding(t * 100, 'p');  // lines of different lengths
        for (int i = 0; i < kCalls; ++i) {
          if (i % 3 == 0) {
            run.client.state_update_many(
                {{id, std::to_string(i) + padding}, {id, std::to_string(i + 1) + padding}});
            // The pair used up two sequence numbers. With i = 0 it sends 0 and 1, this step and
            // the loop's own move on to 2, which goes out as a setting. As kCalls is a multiple of
            // 3, each thread sends exactly kCalls lines.
            ++i;
          } else if (i % 3 == 1) {
            run.client.state_update(id, std::to_string(i) + padding);
          } else {
            run.client.setting_update(id, std::to_string(i) + padding);
          }
        }
      });
    }
  }
  std::map<std::string, int> next;  // per thread, the sequence number it must send next
  for (int received = 0; received < kThreads * kCalls; ++received) {
    auto line = run.tp.read_line();
    ASSERT_TRUE(line) << "after " << received << " lines";
    // With exceptions off, a torn or interleaved line parses to a discarded value, which is not an
    // object and fails the assertion below.
    const auto message = nlohmann::json::parse(*line, nullptr, false);
    ASSERT_TRUE(message.is_object()) << *line;
    const std::string sender = message.value("type", "") == "settingUpdate"
                                   ? message.value("name", "")
                                   : message.value("id", "");
    const std::string value = message.value("value", "");
    // Skips the six letters of "thread"; the number gives the padding length, so "thread3" must
    // carry 300 p's.
    const int t = std::stoi(sender.substr(6));
    EXPECT_EQ(value, std::to_string(next[sender]) + std::string(t * 100, 'p')) << *line;
    EXPECT_EQ(message.value("type", ""), next[sender] % 3 == 2 ? "settingUpdate" : "stateUpdate");
    // Continues from the number received, not the one expected, so a single gap does not fail
    // every later line of that thread.
    next[sender] = std::stoi(value) + 1;
  }
  EXPECT_EQ(run.tp.drain(), std::vector<std::string>{});
}

TEST(Updates, ATouchPortalThatStopsReadingGetsABoundedQueueAndDisconnectStillEnds) {
  ClientRun run;
  run.logger->set_level(spdlog::level::info);
  run.start_paired();
  run.tp.pause_reading();
  const std::string value(64 * 1024, 'v');
  std::string error;
  std::size_t sent = 0;
  // The count limit ends the loop if no call ever throws. The refused call is counted in sent too.
  for (; sent < 100000 && error.empty(); ++sent) {
    try {
      run.client.state_update("s", value);
    } catch (const host::NotConnected&) {
      error = "NotConnected";
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  }
  EXPECT_EQ(error, "Touch Portal is not reading: more than 8388608 bytes wait to be sent");
  // Well above the queue's 8 MiB: the kernel's socket buffers took the rest.
  EXPECT_GT(sent * value.size(), std::size_t{8} << 20);

  run.client.disconnect();  // the flush can't finish; the deadline ends it
  std::exception_ptr ended_with;
  EXPECT_TRUE(run.ended(5s, ended_with))
      << "connect() hangs on a Touch Portal that stopped reading";
  // A null pointer means connect() returned normally, even though the queued data could not be
  // delivered.
  EXPECT_FALSE(ended_with);
  run.tp.resume_reading();
  EXPECT_THROW(run.client.state_update("s", "v"), host::NotConnected);
}

TEST(Updates, NotConnectedWithoutAConnection) {
  // The empty state_update_many is included on purpose: it does nothing on a live connection but
  // must still throw without one.
  const std::function<void(host::TPClient&)> calls[] = {
      [](auto& c) { c.state_update("s", "v"); },
      [](auto& c) { c.state_update_many({{"s", "v"}}); },
      [](auto& c) { c.state_update_many({}); },
      [](auto& c) { c.setting_update("n", "v"); },
      [](auto& c) { c.choice_update("f", {"a"}); },
  };
  {
    SCOPED_TRACE("before connect()");
    ClientRun run;
    for (const auto& call : calls)
      EXPECT_THROW(call(run.client), host::NotConnected);
  }
  {
    SCOPED_TRACE("after Touch Portal closed the connection");
    ClientRun run;
    run.start_paired();
    run.tp.close_connection();
    // Waits for connect() to return, so the calls below cannot run before the client has noticed
    // the close.
    run.expect_normal_end();
    for (const auto& call : calls)
      EXPECT_THROW(call(run.client), host::NotConnected);
  }
  {
    SCOPED_TRACE("once disconnect() has returned, before connect() has");
    ClientRun run;
    run.start_paired();
    run.client.state_update("before", "disconnect");
    run.client.disconnect();
    for (const auto& call : calls)
      EXPECT_THROW(call(run.client), host::NotConnected);
    run.expect_normal_end();
    // The update queued before disconnect() still arrives, and the drain below shows that the
    // refused calls wrote nothing.
    EXPECT_EQ(run.tp.read_line(), R"({"type":"stateUpdate","id":"before","value":"disconnect"})");
    EXPECT_TRUE(run.tp.wait_for_plugin_close());
    EXPECT_EQ(run.tp.drain(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace host_test
