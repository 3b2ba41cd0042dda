/*
 * Runs the subjects between their fakes and fills one Results for each entrant. measure() wraps
 * the entrants in Run objects and takes them through a fixed order: open, presses, status updates,
 * lists, presses under load, the idle and retry windows, close, then fresh starts. Work goes
 * through Run::step(), which turns an exception into a recorded failure and skips that subject
 * from then on while the others continue. Latencies come from numbered messages: the sender notes
 * a time per index, a hook on the receiving fake finds the number in what arrives, and pair_up()
 * subtracts the two.
 */
#include "measure.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tables/status_fields.hpp"

namespace qb_bench {

namespace {

using nlohmann::json;

constexpr std::int64_t MS = 1'000'000;
constexpr std::int64_t SECOND = 1'000'000'000;
// After the last frame of a series: the subject finishing its last press before its CPU time
// is read.
constexpr std::int64_t SETTLE_NS = 5 * MS;

// Thrown when a subject cannot go on; Run::step() catches it and ends that subject's part.
// Problems that leave the subject measurable are pushed to results_.failures without a throw.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The number between the first `prefix` in `text` and the character `end` ('\0': the end of
// `text`).
std::optional<std::int64_t> number_after(std::string_view text, std::string_view prefix, char end) {
  // With prefix "s" and end '\0', "s12" gives 12 while "s12x" gives nothing; with prefix "l" and
  // end '-', "l17-custom-action-0" gives 17. A number too large for 64 bits also gives nothing.
  auto at = text.find(prefix);
  if (at == std::string_view::npos) return std::nullopt;
  const char* first = text.data() + at + prefix.size();
  const char* last = text.data() + text.size();
  std::int64_t value = 0;
  auto [stop, error] = std::from_chars(first, last, value);
  if (error != std::errc() || stop == first) return std::nullopt;
  // The stop == last test must come before *stop, because a string_view has no terminator that
  // could be read there.
  if (end == '\0' ? stop != last : (stop == last || *stop != end)) return std::nullopt;
  return value;
}

// True if `text` is a JSON object holding all of `members` as strings with exactly these values;
// further members are ignored. Parsing runs with exceptions off, so malformed text becomes a
// discarded value, which is not an object, and the answer is false.
bool is_json_with(const std::string& text,
                  std::initializer_list<std::pair<const char*, const char*>> members) {
  json message = json::parse(text, nullptr, false);
  if (!message.is_object()) return false;
  for (const auto& [name, value] : members) {
    auto it = message.find(name);
    if (it == message.end() || !it->is_string() || it->get_ref<const std::string&>() != value) {
      return false;
    }
  }
  return true;
}

bool is_connection_status(const std::string& line, const char* value) {
  return is_json_with(line,
                      {{"type", "settingUpdate"}, {"name", "Connection status"}, {"value", value}});
}

// A series of presses runs in several blocks, each with its own CPU samples, so the cost of the
// series is the sum over its blocks.
void add(CpuUse& total, const CpuUse& more) {
  total.cpu_ms += more.cpu_ms;
  total.process_cpu_ms += more.process_cpu_ms;
  total.wakeups += more.wakeups;
  total.switches += more.switches;
  total.threads_ended += more.threads_ended;
}

// Pairs what was sent with what arrived; a zero is a message not sent or not received.
void pair_up(const std::vector<std::int64_t>& sent, const std::vector<std::int64_t>& received,
             Series& into) {
  // Counts the whole block, including messages that were never sent, so a broken connection shows
  // up as loss. With sent {100, 200, 0} and received {150, 0, 0}, expected grows by 3 and the one
  // latency added is 50. `received` must be as long as `sent`.
  into.expected += static_cast<std::int64_t>(sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (sent[i] != 0 && received[i] != 0) into.ns.push_back(received[i] - sent[i]);
  }
}

// Makes a label usable as a file name: "minimal + 1 thread hop" becomes "minimal---1-thread-hop".
std::string file_name(const std::string& label) {
  std::string name = label;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  return name;
}

// One subject's measurements. Every step serves all the fakes through the stage while it waits.
class Run {
 public:
  Run(Stage& stage, const Entrant& entrant, const Settings& settings, const std::string& log_dir,
      Results& results)
      : stage_(stage),
        tp_(entrant.touch_portal),
        qb_(entrant.quellbox),
        subject_(entrant.subject),
        settings_(settings),
        log_path_(log_dir + "/" + file_name(subject_.label) + ".log"),
        results_(results) {}

  Results& results() { return results_; }
  Scope scope() const { return subject_.scope; }
  const std::string& log_path() const { return log_path_; }
  // The long-lived process, while it runs.
  std::optional<pid_t> pid() const {
    return process_ ? std::optional<pid_t>(process_->pid()) : std::nullopt;
  }

  // Runs one step of the measurement; a failure is noted and ends this subject's part.
  template <class Step>
  void step(const char* name, Step&& what) {
    // Once a step has failed, later ones return here, so they may rely on what earlier steps set
    // up, such as process_ being there after open().
    if (broken_) return;
    try {
      what();
      observe_memory(name);
    } catch (const std::exception& e) {
      results_.failures.push_back(std::string(name) + ": " + e.what());
      broken_ = true;
      // With the process gone pid() is empty, which is how idle_window() knows to leave this
      // subject out.
      process_.reset();
      qb_.listen();
    }
  }

  // The long-lived process that the press, status, list, idle and retry figures come from.
  void open() {
    process_ = std::make_unique<Process>(subject_.command, log_path_);
    pair_and_connect(*process_);
  }

  void close() {
    // Read here because process_ is null by the time step() makes its own reading, which then does
    // nothing.
    observe_memory("closing");
    if (subject_.scope == Scope::every_figure) {
      results_.close_to_exit_retrying = close_plugin(*process_);  // QuellBox is still down
    } else {
      // Counted before the attempt: if close_plugin() throws, the series is one latency short of
      // expected and the loss shows.
      ++results_.close_to_exit.expected;
      results_.close_to_exit.ns.push_back(close_plugin(*process_));
    }
    process_.reset();
    // Undoes the unlisten() of retry_window(), since the fresh processes of start_and_stop() have
    // to reach QuellBox again.
    qb_.listen();
  }

  // A fresh process: start → pair, then closePlugin → exit once it is connected.
  void start_and_stop() {
    // A local process, not process_, so the memory readings after this step find nothing and the
    // peak stays that of the long-lived process.
    Process process(subject_.command, log_path_);
    pair_and_connect(process);
    ++results_.close_to_exit.expected;
    results_.close_to_exit.ns.push_back(close_plugin(process));
  }

  // QuellBox refuses connections: the window in which the link retries every second.
  void retry_window() {
    const pid_t pid = process_->pid();
    qb_.unlisten();
    // A missing "Disconnected" is noted but not thrown: the window below is still measured.
    if (!stage_.wait_for(
            tp_, [](const std::string& line) { return is_connection_status(line, "Disconnected"); },
            3 * SECOND)) {
      results_.failures.push_back(
          "no \"Connection status\" = Disconnected after QuellBox went away");
    }
    // The counter is read without naming a process, so the difference belongs to this subject only
    // as long as nothing else opens TCP connections during the window.
    const auto opens_before = tcp_active_opens();
    const CpuSample before = sample_cpu(pid);
    stage_.run_until(now_ns() + settings_.window_seconds * SECOND);
    results_.retrying = cpu_between(before, sample_cpu(pid));
    const auto opens_after = tcp_active_opens();
    if (opens_before && opens_after) results_.retry_connects = *opens_after - *opens_before;
  }

  // Custom-action presses numbered first.., each naming itself so every frame matches its
  // press, after `quiet_ns` of nothing; `interval_ns` 0 writes them at once.
  void presses(char tag, int first, int count, std::int64_t interval_ns, std::int64_t quiet_ns,
               Presses& into) {
    // Indexed by press number minus `first`; zero means not sent or not yet arrived. For first
    // 1000, press "p1234" sits at index 234.
    std::vector<std::int64_t> sent(count, 0), received(count, 0);
    int arrived = 0;
    // Matched as plain text rather than parsed, so the space after the colon has to be in the
    // frame exactly like this. The tag keeps a late press of another series from matching.
    const std::string prefix = std::string(R"("name": ")") + tag;
    qb_.set_hook([&](std::int64_t at, const std::string& text) {
      auto number = number_after(text, prefix, '"');
      if (!number) return false;
      const std::int64_t index = *number - first;
      // A late frame from an earlier block falls outside the range, and a repeated frame finds its
      // slot filled; both are consumed without being counted, so `arrived` cannot exceed `count`.
      if (index >= 0 && index < count && received[index] == 0) {
        received[index] = at;
        ++arrived;
      }
      return true;
    });
    const std::string head =
        R"({"type":"action","pluginId":"QuellBox","actionId":"quellbox.action.custom_action",)"
        R"("data":[{"id":"quellbox.action.custom_action.name","value":")";
    stage_.run_until(now_ns() + quiet_ns);
    // Sampled after the quiet time, so what the subject spends while waiting for the block is not
    // charged to the presses.
    const CpuSample before = sample_cpu(process_->pid());
    const std::int64_t start = now_ns() + MS;
    for (int i = 0; i < count; ++i) {
      const std::string line = head + tag + std::to_string(first + i) + "\"}]}";
      // Due times are reckoned from `start`, not from the previous press, so one late press does
      // not shift the rest: at 1,000 per second, press 500 is due 500 ms after `start`.
      if (interval_ns > 0) stage_.run_until(start + i * interval_ns);
      auto at = tp_.send(line);
      // The remaining presses keep a zero send time and count as lost. `arrived` then cannot reach
      // `count`, so the wait below lasts its full 10 seconds.
      if (!at) break;
      sent[i] = *at;
      if (interval_ns == 0) stage_.turn();  // stamp what arrives while the rest is written
    }
    // Well past any latency worth measuring: what has not arrived by then is lost.
    stage_.run_until(now_ns() + 10 * SECOND, [&] { return arrived == count; });
    stage_.run_until(now_ns() + SETTLE_NS);
    add(into.cost, cpu_between(before, sample_cpu(process_->pid())));
    // The hook refers to local variables of this call, so it has to be removed before they go out
    // of scope.
    qb_.set_hook({});
    pair_up(sent, received, into.latency);
    // For a burst, also the time from the first press sent to the last one received. The maximum
    // is zero if nothing arrived, and then no span is recorded.
    if (interval_ns == 0 && sent.front() != 0) {
      const std::int64_t last = *std::max_element(received.begin(), received.end());
      if (last != 0) into.latency.spans_ns.push_back(last - sent.front());
    }
    // Losing some presses is a result, found in the gap between expected and ns; losing a whole
    // block ends the subject's part.
    if (arrived == 0) throw Failure("QuellBox got none of " + std::to_string(count) + " presses");
  }

  // update-status messages whose six values name the message, so that the sixth
  // stateUpdate carrying that name completes it.
  void statuses(int first, int count) {
    std::vector<std::int64_t> sent(count, 0), received(count, 0);
    std::vector<int> seen(count, 0);
    int done = 0;
    tp_.set_hook([&](std::int64_t at, const std::string& line) {
      // A cheap text search that spares unrelated lines the JSON parse. `at` is handed in, so the
      // parsing here does not add to this message's own latency.
      if (line.find("stateUpdate") == std::string::npos) return false;
      json message = json::parse(line, nullptr, false);
      if (!message.is_object()) return false;
      auto value = message.find("value");
      if (value == message.end() || !value->is_string()) return false;
      auto number = number_after(value->get_ref<const std::string&>(), "s", '\0');
      if (!number) return false;
      const std::int64_t index = *number - first;
      if (index < 0 || index >= count) return false;
      // Equality rather than "at least" makes a message complete exactly once, even if a seventh
      // update with its value arrives.
      if (++seen[index] == 6) {
        received[index] = at;
        ++done;
      }
      return true;
    });
    const std::int64_t start = now_ns() + 2 * MS;
    for (int i = 0; i < count; ++i) {
      const std::string value = std::to_string(first + i);
      std::string message = R"({"action":"update-status")";
      for (const auto& field : quellbox::STATUS_FIELDS) {
        // Each field gets the same value: message 17 carries "s17" throughout, so whichever state
        // arrives can be traced to its message.
        message.append(",\"").append(field.name).append("\":\"s").append(value).append("\"");
      }
      message.append("}");
      // Status updates are paced at the press rate, on due times counted from `start` as in
      // presses().
      stage_.run_until(start + std::int64_t{i} * SECOND / settings_.press_rate);
      auto at = qb_.send(message);
      if (!at) break;
      sent[i] = *at;
    }
    stage_.run_until(now_ns() + 2 * SECOND, [&] { return done == count; });
    tp_.set_hook({});
    pair_up(sent, received, results_.status);
    if (done == 0) {
      throw Failure("Touch Portal got the states of none of " + std::to_string(count) +
                    " status updates");
    }
  }

  // One list at a time; the first name of each says which list it is ("l<n>-...").
  void lists(int first, int count, const std::vector<std::string>& messages) {
    // Numbered like presses(), with `first` as the offset into `messages`, which therefore has to
    // hold the lists of all blocks, not just this one.
    std::vector<std::int64_t> sent(count, 0), received(count, 0);
    int done = 0;
    const std::size_t names = static_cast<std::size_t>(settings_.list_names);
    tp_.set_hook([&](std::int64_t at, const std::string& line) {
      if (line.find("choiceUpdate") == std::string::npos) return false;
      json message = json::parse(line, nullptr, false);
      if (!message.is_object()) return false;
      auto value = message.find("value");
      // The size must match in full, so a shorter or longer choice list, such as one from before
      // the series, is not taken for an answer.
      if (value == message.end() || !value->is_array() || value->size() != names ||
          !value->front().is_string()) {
        return false;
      }
      auto number = number_after(value->front().get_ref<const std::string&>(), "l", '-');
      if (!number) return false;
      const std::int64_t index = *number - first;
      if (index < 0 || index >= count) return false;
      if (received[index] == 0) {
        received[index] = at;
        ++done;
      }
      return true;
    });
    for (int i = 0; i < count; ++i) {
      auto at = qb_.send(messages[first + i]);
      if (!at) break;
      sent[i] = *at;
      // The next list waits for this one to arrive, so latencies do not include queueing behind
      // another list. After 2 seconds without it the block ends, and it and the unsent lists count
      // as lost.
      if (!stage_.run_until(now_ns() + 2 * SECOND, [&] { return done == i + 1; })) break;
    }
    tp_.set_hook({});
    pair_up(sent, received, results_.list);
  }

  // Prints the reading if tracing is on and raises the peak so far. It does nothing without a
  // long-lived process or when its memory cannot be read.
  void observe_memory(const char* after) {
    if (!process_) return;
    auto memory = read_memory(process_->pid());
    if (!memory) return;
    if (settings_.trace_memory) {
      std::fprintf(stderr,
                   "    %s, after %s: VmRSS %lld kB (RssAnon %lld kB), VmHWM %lld kB, %lld "
                   "threads\n",
                   subject_.label.c_str(), after, static_cast<long long>(memory->resident_kib),
                   static_cast<long long>(memory->anonymous_kib),
                   static_cast<long long>(memory->peak_kib),
                   static_cast<long long>(memory->threads));
    }
    results_.peak_rss_kib =
        std::max({results_.peak_rss_kib.value_or(0), memory->peak_kib, memory->resident_kib});
  }

 private:
  // Takes a new process through the whole handshake: pair line, info reply, identify frame,
  // list-custom-actions frame, then the "Connected" status. Any missing step throws. Both open()
  // and start_and_stop() come through here, so start_to_pair gets a value from each: 21 with the
  // default 20 starts.
  void pair_and_connect(Process& process) {
    // What an earlier process wrote must not answer for this one.
    tp_.inbox().clear();
    qb_.inbox().clear();
    ++results_.start_to_pair.expected;
    auto pair = stage_.wait_for(
        tp_,
        [](const std::string& line) {
          return is_json_with(line, {{"type", "pair"}, {"id", "QuellBox"}});
        },
        5 * SECOND);
    if (!pair) throw Failure("no pair line within 5 s of the start");
    results_.start_to_pair.ns.push_back(pair->at_ns - process.started_at());

    // The interval of 1 second set here governs the retries that retry_window() later measures.
    // The result of send() is not looked at; a lost connection shows as the missing identify
    // frame.
    tp_.send(R"({"type":"info","status":"paired","sdkVersion":7,"tpVersionString":"4.3.0",)"
             R"("pluginVersion":3,"settings":[{"Reconnection interval in seconds":"1"}]})");
    auto frame_is = [](const char* action) {
      return [action](const std::string& text) { return is_json_with(text, {{"action", action}}); };
    };
    if (!stage_.wait_for(qb_, frame_is("identify"), 5 * SECOND)) {
      throw Failure("QuellBox got no identify frame within 5 s of the info");
    }
    if (!stage_.wait_for(qb_, frame_is("list-custom-actions"), 2 * SECOND)) {
      throw Failure("QuellBox got no list-custom-actions frame after identify");
    }
    if (!stage_.wait_for(
            tp_, [](const std::string& line) { return is_connection_status(line, "Connected"); },
            2 * SECOND)) {
      throw Failure("no \"Connection status\" = Connected after the link opened");
    }
  }

  // closePlugin → exit; a subject that does not exit by itself is killed and ends its part.
  std::int64_t close_plugin(Process& process) {
    auto sent = tp_.send(R"({"type":"closePlugin","pluginId":"QuellBox"})");
    if (!sent) throw Failure("the Touch Portal connection was gone before closePlugin");
    std::int64_t exited = 0;
    // Waits on the process's exit descriptor along with the fakes, and `exited` receives the
    // moment it ended, from which the latency is taken.
    if (!stage_.run_until(now_ns() + 3 * SECOND, {}, process.exit_fd(), &exited)) {
      throw Failure("did not exit within 3 s of closePlugin (killed)");
    }
    const int status = process.reap();
    // A bad exit status is recorded as a failure, yet the time to exit still counts.
    if (status != 0) {
      results_.failures.push_back("exit status " + std::to_string(status) + " after closePlugin");
    }
    return exited - *sent;
  }

  Stage& stage_;
  FakeTouchPortal& tp_;
  FakeQuellBox& qb_;
  // Refers into the caller's Entrant, which must outlive the Run. It is declared before log_path_
  // because members are initialised in declaration order and log_path_ is built from its label.
  const Subject& subject_;
  const Settings& settings_;
  std::string log_path_;
  Results& results_;
  // Set from open() until close() or the first failure, null otherwise.
  std::unique_ptr<Process> process_;
  bool broken_ = false;
};

void progress(const std::string& what) {
  std::fprintf(stderr, "  %s\n", what.c_str());
}

// Runs `what` for each subject in turn over blocks of `total` items, so that all see the same
// state of the machine.
template <class What>
void alternate(const std::vector<Run*>& runs, const char* name, int total, int block, What&& what) {
  // A total of 120 in blocks of 50 gives 0 to 49, 50 to 99 and 100 to 119, each run by all
  // subjects before the next begins. `first` keeps counting across blocks, so numbers stay unique
  // within a series. A total of zero runs nothing; `block` must be positive.
  for (int first = 0; first < total; first += block) {
    const int count = std::min(block, total - first);
    for (Run* run : runs)
      run->step(name, [&] { what(*run, first, count); });
  }
}

// Every subject's long-lived process over the same idle window, connected.
void idle_window(Stage& stage, const std::vector<Run*>& runs, int seconds) {
  std::vector<std::pair<Run*, CpuSample>> before;
  for (Run* run : runs) {
    // Subjects that failed earlier have no process and are left out.
    if (auto pid = run->pid()) before.emplace_back(run, sample_cpu(*pid));
  }
  stage.run_until(now_ns() + std::int64_t{seconds} * SECOND);
  for (auto& [run, sample] : before) {
    // The pid is still there: no step runs during the window, so nothing could have reset the
    // process since the first sample.
    const pid_t pid = *run->pid();
    run->results().idle = cpu_between(sample, sample_cpu(pid));
    if (auto memory = read_memory(pid)) run->results().steady_rss_kib = memory->resident_kib;
  }
}

// Builds the messages before the series starts, so that composing a thousand names does not fall
// between two sends and all subjects get identical text.
std::vector<std::string> list_messages(const Settings& settings) {
  std::vector<std::string> messages;
  for (int i = 0; i < settings.lists; ++i) {
    std::string message = R"({"action":"list-custom-actions","custom_actions":[)";
    for (int n = 0; n < settings.list_names; ++n) {
      if (n > 0) message += ",";
      message +=
          "{\"name\":\"l" + std::to_string(i) + "-custom-action-" + std::to_string(n) + "\"}";
    }
    message += "]}";
    messages.push_back(std::move(message));
  }
  return messages;
}

}  // namespace

std::vector<Results> measure(Stage& stage, const std::vector<Entrant>& entrants,
                             const Settings& settings, const std::string& log_dir) {
  // Sized once and not resized afterwards, because each Run keeps a reference to its element.
  std::vector<Results> results(entrants.size());
  std::vector<Run> subjects;
  subjects.reserve(entrants.size());
  for (std::size_t i = 0; i < entrants.size(); ++i)
    subjects.emplace_back(stage, entrants[i], settings, log_dir, results[i]);
  // Pointers into `subjects`, which must not grow from here on. With only_paced_presses main_runs
  // stays empty, which turns the other series into loops over nothing; opening, paced presses and
  // closing still run.
  std::vector<Run*> runs, main_runs;
  for (Run& run : subjects) {
    runs.push_back(&run);
    if (run.scope() != Scope::paced_presses && !settings.only_paced_presses) {
      main_runs.push_back(&run);
    }
  }
  for (Run* run : runs)
    run->step("the start", [&] { run->open(); });

  constexpr int ISOLATED_BLOCK = 50;
  progress("isolated presses (one every 50 ms after a quiet second)");
  alternate(main_runs, "isolated presses", settings.isolated_presses, ISOLATED_BLOCK,
            [&](Run& run, int first, int count) {
              run.presses('i', first, count, ISOLATED_INTERVAL_NS, QUIET_NS,
                          run.results().isolated);
            });
  progress("presses at " + std::to_string(settings.press_rate) + "/s");
  alternate(
      runs, "paced presses", settings.paced_presses, 1'000, [&](Run& run, int first, int count) {
        run.presses('p', first, count, SECOND / settings.press_rate, 100 * MS, run.results().paced);
      });
  progress("bursts of presses");
  // The block is as large as one burst, so three bursts of 5,000 become three calls of presses()
  // and three spans.
  alternate(main_runs, "a burst", settings.bursts * settings.burst_presses, settings.burst_presses,
            [&](Run& run, int first, int count) {
              run.presses('b', first, count, 0, 100 * MS, run.results().burst);
            });
  progress("status updates");
  alternate(main_runs, "status updates", settings.statuses, 500,
            [&](Run& run, int first, int count) { run.statuses(first, count); });
  progress("custom-action lists");
  const std::vector<std::string> messages = list_messages(settings);
  alternate(main_runs, "lists", settings.lists, 50,
            [&](Run& run, int first, int count) { run.lists(first, count, messages); });

  if (!main_runs.empty() && settings.spinners > 0 && settings.loaded_presses > 0) {
    progress("isolated presses with " + std::to_string(settings.spinners) + " processes spinning");
    // Lives to the end of this block, so the spinning is over before the idle window is measured.
    Spinners spinners(settings.spinners);
    alternate(main_runs, "isolated presses under load", settings.loaded_presses, ISOLATED_BLOCK,
              [&](Run& run, int first, int count) {
                run.presses('l', first, count, ISOLATED_INTERVAL_NS, QUIET_NS,
                            run.results().loaded);
              });
  }

  if (!main_runs.empty()) {
    progress("idle while connected, then QuellBox down and the plugin retrying");
    idle_window(stage, main_runs, settings.window_seconds);
    for (Run* run : main_runs) {
      if (run->scope() == Scope::every_figure) {
        run->step("the retry window", [&] { run->retry_window(); });
      }
    }
  }
  // Follows the retry window on purpose: the plugin's close is then timed while its link is down.
  // The variants, which take part in no window, are closed here too.
  for (Run* run : runs)
    run->step("the close", [&] { run->close(); });

  progress("starts and closes");
  // Blocks of one make the subjects alternate after every single start.
  alternate(main_runs, "a start and close", settings.starts, 1,
            [&](Run& run, int, int) { run.start_and_stop(); });

  // Comes last so that a failure from any step, including the starts just made, gets the pointer
  // to the log.
  for (Run* run : runs) {
    if (!run->results().failures.empty()) {
      run->results().failures.push_back("its output is in " + run->log_path());
    }
  }
  return results;
}

}  // namespace qb_bench
