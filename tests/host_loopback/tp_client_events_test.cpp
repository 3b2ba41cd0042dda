// What Touch Portal sends, as bytes on a real socket, and what the handlers get from it.
#include <algorithm>
#include <atomic>
#include <iterator>

#include <gmock/gmock.h>

#include "client_harness.hpp"
#include "event_rows.hpp"
#include "eventually.hpp"
#include "latch.hpp"
#include "sanitizer_build.hpp"
#include "tables/limits.hpp"

#if QB_SANITIZER_BUILD
// From the sanitizer runtime (g++ ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace host_test {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::ResultOf;
using ::testing::StartsWith;
using testing_support::EventRow;

// Keeps the records logged at warning level, in the order they were logged; the tests compare this
// list as a whole, so a surplus or reordered warning fails them as well as a missing one.
std::vector<std::string> Warnings(const std::vector<std::string>& records) {
  std::vector<std::string> warnings;
  std::copy_if(records.begin(), records.end(), std::back_inserter(warnings),
               [](const std::string& r) { return r.starts_with("warning|"); });
  return warnings;
}

TEST(Pairing, FirstLineIsThePairMessageWithThePluginId) {
  // The second id holds spaces and quotes, so the pair message is right only if the id is escaped
  // as JSON and not pasted into the line.
  for (const std::string id : {"QuellBox", "com.example.other plugin \"x\""}) {
    ClientRun run(id);
    run.start();
    ASSERT_TRUE(run.tp.wait_for_plugin());
    // ordered_json keeps the members in the order written here. Plain nlohmann::json sorts its
    // keys and would dump "id" before "type", which would not match the bytes compared below.
    const nlohmann::ordered_json expected = {{"type", "pair"}, {"id", id}};
    EXPECT_EQ(run.tp.read_batch(), std::vector<std::string>{expected.dump()});
    EXPECT_TRUE(run.log->contains("debug|Sent to Touch Portal: " + expected.dump()));
  }
}

// Sends `rows` in turn on one run: each line runs its handler with the event decoded, logs what
// decoding passed over of it, and nothing else.
void expect_delivered(const std::vector<EventRow>& rows) {
  ClientRun run;
  run.record_all_events();
  run.start_paired();
  std::size_t count = 0;
  // Grows over all rows, because the run's log is never cleared between them: after the third row
  // it holds what the first three passed over, and the log must hold the same.
  std::vector<std::string> passed_over;
  for (const EventRow& row : rows) {
    SCOPED_TRACE(row.name);
    run.tp.send_line(row.line);
    // Waiting for this row's delivery before the next line is sent is what makes back() below the
    // event of this row.
    ASSERT_TRUE(run.recorder.wait_for(++count));
    const Delivered d = run.recorder.delivered().back();
    EXPECT_EQ(d.event, row.handler);
    EXPECT_TRUE(d.data == row.data);
    EXPECT_EQ(d.thread, run.loop.id()) << "handlers run on the loop's thread";
    EXPECT_NE(d.thread, run.connect_thread()) << "handlers must not run inside connect()";
    EXPECT_TRUE(run.log->contains("debug|Received from Touch Portal: " + row.line));
    for (const auto& what : row.passed_over)
      passed_over.push_back("warning|Ignoring " + what);
    // The whole list is compared after every row, so a row that should log nothing is checked too.
    // The warnings must be in the log before the handler records its event, since nothing else is
    // waited for.
    EXPECT_THAT(Warnings(run.log->lines()), ElementsAreArray(passed_over));
  }
}

TEST(Events, EachTypeRunsItsHandlerOnTheLoopsThreadWithTheEventDecoded) {
  // Compares counts, so that an event added to TP_EVENTS without a row here stops the test instead
  // of going untested.
  ASSERT_EQ(testing_support::event_type_rows().size(), host::TP_EVENTS.size())
      << "a row for every event";
  expect_delivered(testing_support::event_type_rows());
}

TEST(Events, MembersAreReadAsTextAndWhatIsNoFieldIsPassedOver) {
  expect_delivered(testing_support::member_rows());
}

TEST(Events, ASettingsElementKeepsTheMemberThatCameFirstOnTheWire) {
  expect_delivered(testing_support::settings_rows());
}

TEST(Events, UnknownTypesAndEventsWithoutAHandlerArePassedOver) {
  ClientRun run;
  // Only onAction is set, so the closePlugin below has no handler and nobody calls disconnect():
  // the connection has to stay up for the actions that follow.
  run.client.set_handlers({.onAction = run.recorder.handler<host::Action>("onAction")});
  run.start_paired();
  for (const auto& row : testing_support::unhandled_rows())
    run.tp.send_line(row.line);
  run.tp.send_line(R"({"type":"closePlugin","pluginId":"QuellBox"})");  // no handler
  // Serves as a fence: lines are handled in the order sent, so once this action is recorded,
  // everything before it has been looked at and the log can be checked without a pause.
  run.tp.send_line(action_line("after"));
  ASSERT_TRUE(run.recorder.wait_for(1));
  // Sent only after the first action has arrived, to show that the client goes on reading after
  // the lines it passed over.
  run.tp.send_line(action_line("last"));
  ASSERT_TRUE(run.recorder.wait_for(2));
  EXPECT_THAT(run.recorder.action_ids(), ElementsAre("after", "last"));
  for (const auto& row : testing_support::unhandled_rows())
    EXPECT_TRUE(run.log->contains("debug|Unhandled Touch Portal message type: " + row.type))
        << row.type;
}

TEST(Framing, LinesAreCutAtEachNewlineWhateverTheReadsHold) {
  // 1 MiB, a quarter of the line cap, so the line is legal but needs many reads.
  const std::string big(1 << 20, 'b');
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // each one send, with a short pause between them
    std::vector<std::string> ids;
  };
  const std::string a = action_line("a"), b = action_line("b"), c = action_line("c");
  // The first case cuts one line into bytes 0 to 6, 7 to 26 and the rest. A CR before the newline
  // is not part of the line, even when the two arrive apart, and blank lines give neither an event
  // nor a warning. Every case ends its last write with a newline, which the "end" line sent
  // afterwards needs to be a line of its own.
  const Case cases[] = {
      {"split inside a line", {a.substr(0, 7), a.substr(7, 20), a.substr(27) + "\n"}, {"a"}},
      {"split at the newline", {a, "\n" + b, "\n"}, {"a", "b"}},
      {"many lines in one write", {a + "\n" + b + "\n" + c + "\n"}, {"a", "b", "c"}},
      {"a line and the start of the next",
       {a + "\n" + b.substr(0, 10), b.substr(10) + "\n"},
       {"a", "b"}},
      {"CRLF endings", {a + "\r\n" + b + "\r\n"}, {"a", "b"}},
      {"CR split from LF", {a + "\r", "\n"}, {"a"}},
      {"empty lines", {"\n\n" + a + "\n\r\n\n" + b + "\n", "\r\n"}, {"a", "b"}},
      {"split inside a UTF-8 character",
       {"{\"type\":\"action\",\"actionId\":\"\xC3", "\xA9\"}\n"},
       {"\xC3\xA9"}},
      {"a long line in many reads",
       {R"({"type":"action","actionId":")" + big.substr(0, 300000), big.substr(300000), "\"}\n"},
       {big}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    ClientRun run;
    run.record_all_events();
    run.start_paired();
    for (const std::string& w : t.writes) {
      run.tp.send_raw(w);
      std::this_thread::sleep_for(
          5ms);  // makes separate reads likely; correctness never depends on it
    }
    // A closing marker: a line lost, doubled or cut in two before it changes the list of ids or
    // the number of warnings, and waiting for it shows that the case's own lines are done.
    run.tp.send_line(action_line("end"));
    ASSERT_TRUE(run.recorder.wait_for(t.ids.size() + 1));
    std::vector<std::string> expected = t.ids;
    expected.push_back("end");
    EXPECT_THAT(run.recorder.action_ids(), ElementsAreArray(expected));
    EXPECT_THAT(Warnings(run.log->lines()), IsEmpty());
  }
}

TEST(BadInput, EachBadLineIsLoggedAndPassedOverAndTheNextLineStillArrives) {
  const std::string IGNORING = "warning|Ignoring Touch Portal message: ";
  for (const auto& row : testing_support::malformed_rows()) {
    SCOPED_TRACE(row.line.substr(0, 60));
    // A fresh run for each row, so that the log can be required to hold exactly one warning, the
    // one for this line.
    ClientRun run;
    run.record_all_events();
    run.start_paired();
    run.tp.send_line(row.line);
    run.tp.send_line(action_line("good"));
    // One delivery is enough to wait for: the good line comes behind the bad one, so by then the
    // bad one has been logged, and had it reached a handler its event would stand in the list too.
    ASSERT_TRUE(run.recorder.wait_for(1));
    EXPECT_THAT(run.recorder.action_ids(), ElementsAre("good"));
    const auto warnings = Warnings(run.log->lines());
    EXPECT_THAT(
        warnings,
        ElementsAre(AllOf(
            StartsWith(IGNORING),
            ResultOf([&](const std::string& record) { return record.substr(IGNORING.size()); },
                     row.reason))));
  }
}

// The heap in use, from the allocator in force (a sanitizer's own under its builds).
std::size_t heap_in_use() {
#if QB_SANITIZER_BUILD
  return __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
  const struct mallinfo2 info = mallinfo2();
  // uordblks counts the bytes handed out from the heap's arenas, hblkhd those in blocks mapped on
  // their own. Large buffers usually get the second kind, so without it a line buffer of several
  // megabytes could go unnoticed.
  return info.uordblks + info.hblkhd;
#else
  return 0;  // no figure on this platform; the check passes trivially
#endif
}

TEST(LineCap, ALineOfExactlyTheCapIsDelivered) {
  constexpr std::size_t INBOUND_CAP = limits::TP_MAX_LINE_BYTES;
  std::string line = R"({"type":"action","actionId":"big","pad":")";
  // The 2 is for the closing quote and brace: 41 bytes of opening, 4194261 of filling and 2 of
  // closing make 4194304. The newline that ends the line is not counted in the cap.
  line += std::string(INBOUND_CAP - line.size() - 2, 'x') + "\"}";
  ASSERT_EQ(line.size(), INBOUND_CAP);
  ClientRun run;
  run.record_all_events();
  // At debug the client logs each line it receives, and the log would then keep a copy of these 4
  // MB.
  run.logger->set_level(spdlog::level::info);
  run.start_paired();
  run.tp.send_line(line);
  run.tp.send_line(action_line("after"));
  ASSERT_TRUE(run.recorder.wait_for(2, 20s));
  EXPECT_THAT(run.recorder.action_ids(), ElementsAre("big", "after"));
}

TEST(LineCap, ALongerLineEndsTheConnectionAndItsMemoryIsReleased) {
  constexpr std::size_t INBOUND_CAP = limits::TP_MAX_LINE_BYTES;
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each case goes over the cap in its own way. Without a newline the client has to give up on the
  // length alone. In the second, the opening is 18 bytes, so the newline comes after 4194305
  // bytes, one more than allowed. In the third, a good line in front must not be counted into the
  // length of the next.
  const Case cases[] = {
      {"no newline at all", std::string(INBOUND_CAP + 1, 'x')},
      {"newline one byte too late",
       R"({"type":"action",")" + std::string(INBOUND_CAP + 1 - 18, 'x') + "\n"},
      {"a good line, then one too long",
       action_line("first") + "\n" + std::string(INBOUND_CAP + 10, ' ')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the run exists but after the cases were built, so the bytes to send are already
    // in the figure and only what the run adds shows as growth.
    const std::size_t before = heap_in_use();
    {
      ClientRun run;
      run.record_all_events();
      run.logger->set_level(spdlog::level::info);
      run.start_paired();
      run.tp.send_raw(c.bytes);
      EXPECT_EQ(run.end_error(), "Touch Portal sent a line longer than 4194304 bytes");
      EXPECT_TRUE(run.tp.wait_for_plugin_close());
      // Allows the good line to have been delivered or not; what was part of an overlong line must
      // never reach a handler.
      for (const auto& id : run.recorder.action_ids())
        EXPECT_EQ(id, "first");
      // Still inside the run: the client object lives on, its connection's buffer must not.
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      std::size_t now = heap_in_use();
      // The allowance of 1 MiB covers the run's own small objects, yet is a quarter of the cap, so
      // a full line buffer still held would show. Where heap_in_use() gives 0 the loop ends at
      // once and the check holds.
      while (now > before + (1 << 20) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);  // the fake may still hold its copy of the bytes
        now = heap_in_use();
      }
      EXPECT_LT(now, before + (1 << 20)) << "heap grew from " << before << " to " << now;
      EXPECT_THROW(run.on_loop([&] { run.client.state_update("a", "b"); }), peer::NotConnected);
    }
  }
}

// Handlers run one after another on the loop, in arrival order: a slow one holds back the
// next until it has returned, and the next starts as soon as it has.
TEST(Handlers, ASlowHandlerDelaysTheNextByItsOwnTimeOnly) {
  testing_support::Latch release(1);
  std::mutex mutex;
  // Written by the handlers on the loop's thread and read by the test's thread, hence the mutex;
  // steps_so_far() hands out a copy so that the matchers work without holding it.
  std::vector<std::string> steps;
  const auto step = [&](std::string what) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(what));
  };
  const auto steps_so_far = [&] {
    std::lock_guard lock(mutex);
    return steps;
  };
  ClientRun run;
  // Declared after run, so it is destroyed before it: the latch opens first, and only then does
  // run's destructor have to do with a loop whose handler can return.
  struct Release {
    testing_support::Latch& latch;
    ~Release() { latch.count_down(); }  // a failed check must not leave the loop held
  } release_at_end{release};
  run.client.set_handlers({
      .onAction =
          [&](const host::Action& action) {
            step(action.action_id + " begins");
            if (action.action_id == "slow") release.wait();
            step(action.action_id + " ends");
            run.recorder.record("onAction", action);
          },
      .onHold_up = [&](const host::Hold& hold) { step(hold.action_id + " up"); },
  });
  run.start_paired();
  run.tp.send_line(action_line("slow"));
  run.tp.send_line(action_line("quick"));
  run.tp.send_line(R"({"type":"up","actionId":"ptt"})");
  // Makes sure the slow handler has begun before the pause is measured; otherwise an empty list
  // would only mean that nothing had arrived yet.
  ASSERT_TRUE(testing_support::eventually([&] { return !steps_so_far().empty(); }));
  // Time enough for the quick ones to have run, had they not waited.
  std::this_thread::sleep_for(100ms);
  EXPECT_THAT(steps_so_far(), ElementsAre("slow begins"));
  release.count_down();
  ASSERT_TRUE(run.recorder.wait_for(2));
  // Polled, because the hold handler adds its step but records no event: the two recorded actions
  // account for four steps, and the fifth, "ptt up", may still be on its way.
  ASSERT_TRUE(testing_support::eventually([&] { return steps_so_far().size() == 5; }));
  EXPECT_THAT(steps_so_far(),
              ElementsAre("slow begins", "slow ends", "quick begins", "quick ends", "ptt up"));
}

TEST(Handlers, AnExceptionEndsOnlyThatHandler) {
  ClientRun run;
  run.client.set_handlers({
      .onAction =
          [&](const host::Action& action) {
            // The three throws cover an exception with a plain text, one from the standard library
            // (at(7) on an action without that many data entries) and one that is no
            // std::exception, for which the log can only say "unknown exception".
            if (action.action_id == "throw") throw std::runtime_error("boom");
            if (action.action_id == "bad access") (void)action.data.at(7);
            run.recorder.record("onAction", action);
          },
      .onHold_down = [](const host::Hold&) { throw 42; },
  });
  run.start_paired();
  run.tp.send_line(action_line("throw"));
  run.tp.send_line(action_line("bad access"));
  run.tp.send_line(R"({"type":"down"})");
  // Handlers that throw never get to record(), so the log is what shows that they ran. Once the
  // onHold_down record is there, the two actions sent before it have been handled as well.
  ASSERT_TRUE(run.log->wait_for("error|Exception in onAction handler: boom"));
  ASSERT_TRUE(run.log->wait_for("error|Exception in onHold_down handler: unknown exception"));
  run.tp.send_line(action_line("next"));
  ASSERT_TRUE(run.recorder.wait_for(1));
  EXPECT_THAT(run.recorder.action_ids(), ElementsAre("next"));
  EXPECT_EQ(run.recorder.delivered().front().thread, run.loop.id());
  const auto lines = run.log->lines();
  // Matched by its start only, since the rest of the standard library's text gives the index and
  // the size. The count must be 1: the exception is logged once.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.starts_with(
                                "error|Exception in onAction handler: vector::_M_range_check");
                          }),
            1);
  // Sending has to work after the failures too, not only receiving.
  run.on_loop([&] { run.client.state_update("still", "connected"); });
  EXPECT_EQ(run.tp.read_line(), R"({"type":"stateUpdate","id":"still","value":"connected"})");
}

TEST(LogLevel, NamesInAnyCaseSetTheClientsOwnLogger) {
  struct Case {
    std::string_view name;
    spdlog::level::level_enum level;
  };
  const Case cases[] = {{"INFO", spdlog::level::info},    {"debug", spdlog::level::debug},
                        {"Warning", spdlog::level::warn}, {"ERROR", spdlog::level::err},
                        {"DEBUG", spdlog::level::debug},  {"info", spdlog::level::info}};
  ClientRun run;
  for (const Case& c : cases) {
    run.client.set_log_level(c.name);
    EXPECT_EQ(run.logger->level(), c.level) << c.name;
  }
  // A name that is not known throws and leaves the level as it was. That is info, from the last
  // case of the table, and the check of the quiet log below depends on it as well.
  EXPECT_THROW(run.client.set_log_level("verbose"), std::invalid_argument);
  EXPECT_EQ(run.logger->level(), spdlog::level::info);

  // At INFO the traffic is not logged.
  run.start_paired();
  run.on_loop([&] { run.client.state_update("a", "b"); });
  EXPECT_TRUE(run.tp.read_line());
  EXPECT_THAT(run.log->lines(), IsEmpty());
}

}  // namespace
}  // namespace host_test
