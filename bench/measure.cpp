#include "measure.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

namespace qb_bench {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* STATUS_NAMES[] = {"mute", "call", "video", "record", "share", "control"};

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void sleep_until_ns(std::int64_t deadline) {
  timespec ts{static_cast<time_t>(deadline / 1'000'000'000),
              static_cast<long>(deadline % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// The number between the first `prefix` in `text` and the character `end` ('\0': the end of
// `text`).
std::optional<std::int64_t> number_after(std::string_view text, std::string_view prefix, char end) {
  auto at = text.find(prefix);
  if (at == std::string_view::npos) return std::nullopt;
  const char* first = text.data() + at + prefix.size();
  const char* last = text.data() + text.size();
  std::int64_t value = 0;
  auto [stop, error] = std::from_chars(first, last, value);
  if (error != std::errc() || stop == first) return std::nullopt;
  if (end == '\0' ? stop != last : (stop == last || *stop != end)) return std::nullopt;
  return value;
}

// A started subject; killed and reaped if the run ends before it exits by itself.
class Process {
 public:
  Process(const Subject& subject, const std::string& log_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(subject.path.c_str()));
    for (const auto& argument : subject.arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    started_at_ = now_ns();
    const int error =
        posix_spawn(&pid_, subject.path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw Failure("cannot start " + subject.path + ": " + std::strerror(error));
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  }
  ~Process() {
    if (running_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (pidfd_ >= 0) close(pidfd_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  std::int64_t started_at() const { return started_at_; }

  struct Exit {
    std::int64_t at_ns;
    int status;  // the exit status, or 128 + signal
  };
  std::optional<Exit> wait_exit(std::chrono::milliseconds timeout) {
    pollfd fd{pidfd_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    const std::int64_t at = now_ns();
    int status = 0;
    waitpid(pid_, &status, 0);
    running_ = false;
    return Exit{at, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
  }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::int64_t started_at_ = 0;
  bool running_ = true;
};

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

class Run {
 public:
  Run(World& world, const Subject& subject, const Settings& settings, Results& results)
      : world_(world), subject_(subject), settings_(settings), results_(results) {}

  Results& results() { return results_; }
  Scope scope() const { return subject_.scope; }

  // Runs one step of the measurement; a failure is noted and ends this subject's part.
  template <class Step>
  void step(const char* name, Step&& what) {
    if (broken_) return;
    try {
      what();
      observe_memory(name);
    } catch (const std::exception& e) {
      results_.failures.push_back(e.what());
      broken_ = true;
      process_.reset();
      world_.quellbox.set_listening(true);
    }
  }

  // The long-lived process that the throughput, idle and retry figures come from.
  void open() {
    forget_earlier_messages();
    process_ = std::make_unique<Process>(subject_, log_path());
    pair_and_connect(*process_);
  }

  void close() {
    observe_memory("closing");
    if (subject_.scope == Scope::every_figure) {
      results_.close_to_exit_retrying = close_plugin(*process_);
    } else {
      if (auto memory = read_memory(process_->pid())) {
        results_.steady_rss_kib = memory->resident_kib;
      }
      ++results_.close_to_exit.expected;
      results_.close_to_exit.ns.push_back(close_plugin(*process_));
    }
    process_.reset();
    world_.quellbox.set_listening(true);
  }

  // A fresh process: start → pair, then closePlugin → exit once it is connected.
  void start_and_stop() {
    forget_earlier_messages();
    Process process(subject_, log_path());
    pair_and_connect(process);
    ++results_.close_to_exit.expected;
    results_.close_to_exit.ns.push_back(close_plugin(process));
  }

  void idle_and_retry() {
    const pid_t pid = process_->pid();
    std::this_thread::sleep_for(1s);  // let the last replies settle
    results_.idle = cpu_over_window(pid);
    if (auto memory = read_memory(pid)) results_.steady_rss_kib = memory->resident_kib;

    world_.quellbox.set_listening(false);
    if (!world_.touch_portal.inbox().wait_for(
            [](const std::string& line) {
              return is_json_with(line, {{"type", "settingUpdate"},
                                         {"name", "Connection status"},
                                         {"value", "Disconnected"}});
            },
            3s)) {
      results_.failures.push_back(
          "no \"Connection status\" = Disconnected after QuellBox went away");
    }
    auto opens_before = tcp_active_opens();
    results_.retrying = cpu_over_window(pid);
    auto opens_after = tcp_active_opens();
    if (opens_before && opens_after) results_.retry_connects = *opens_after - *opens_before;
  }

  // Custom-action presses numbered first.., each naming itself so every frame matches its
  // press; rate 0 sends them back to back.
  void presses(char tag, int first, int count, int rate, Series& into) {
    std::vector<std::int64_t> sent(count, 0), received(count, 0);
    Completion done;
    const std::string prefix = std::string(R"("name": ")") + tag;
    world_.quellbox.set_hook([&](std::int64_t at, const std::string& text) {
      auto number = number_after(text, prefix, '"');
      if (!number) return false;
      const std::int64_t index = *number - first;
      if (index >= 0 && index < count && received[index] == 0) {
        received[index] = at;
        done.add();
      }
      return true;
    });
    const std::string head =
        R"({"type":"action","pluginId":"QuellBox","actionId":"quellbox.action.custom_action",)"
        R"("data":[{"id":"quellbox.action.custom_action.name","value":")";
    const CpuSample cpu_before = sample_cpu(process_->pid());
    const std::int64_t start = now_ns() + 2'000'000;
    for (int i = 0; i < count; ++i) {
      std::string line = head + tag + std::to_string(first + i) + "\"}]}";
      if (rate > 0) sleep_until_ns(start + std::int64_t{i} * 1'000'000'000 / rate);
      auto at = world_.touch_portal.send(line);
      if (!at) break;
      sent[i] = *at;
    }
    // Well past any latency worth measuring: what has not arrived by then is lost.
    done.wait(count, rate > 0 ? 2s : 10s);
    world_.quellbox.set_hook({});
    if (rate > 0) {
      const CpuUse use = cpu_between(cpu_before, sample_cpu(process_->pid()));
      results_.paced_presses_cpu.cpu_ms += use.cpu_ms;
      results_.paced_presses_cpu.process_cpu_ms += use.process_cpu_ms;
      results_.paced_presses_cpu.wakeups += use.wakeups;
    }
    pair_up(sent, received, into);
    if (done.count() == 0)
      throw Failure("QuellBox got none of " + std::to_string(count) + " presses");
  }

  // update-status messages whose six values name the message, so that the sixth
  // stateUpdate carrying that name completes it.
  void statuses(int first, int count) {
    std::vector<std::int64_t> sent(count, 0), received(count, 0);
    std::vector<int> seen(count, 0);
    Completion done;
    world_.touch_portal.set_hook([&](std::int64_t at, const std::string& line) {
      if (line.find("stateUpdate") == std::string::npos) return false;
      json message = json::parse(line, nullptr, false);
      if (!message.is_object()) return false;
      auto value = message.find("value");
      if (value == message.end() || !value->is_string()) return false;
      auto number = number_after(value->get_ref<const std::string&>(), "s", '\0');
      if (!number) return false;
      const std::int64_t index = *number - first;
      if (index < 0 || index >= count) return false;
      if (++seen[index] == 6) {
        received[index] = at;
        done.add();
      }
      return true;
    });
    const std::int64_t start = now_ns() + 2'000'000;
    for (int i = 0; i < count; ++i) {
      const std::string value = std::to_string(first + i);
      std::string message = R"({"action":"update-status")";
      for (const char* name : STATUS_NAMES) {
        message.append(",\"").append(name).append("\":\"s").append(value).append("\"");
      }
      message.append("}");
      sleep_until_ns(start + std::int64_t{i} * 1'000'000'000 / settings_.press_rate);
      auto at = world_.quellbox.send(message);
      if (!at) break;
      sent[i] = *at;
    }
    done.wait(count, 2s);
    world_.touch_portal.set_hook({});
    pair_up(sent, received, results_.status);
    if (done.count() == 0) {
      throw Failure("Touch Portal got the states of none of " + std::to_string(count) +
                    " status updates");
    }
  }

  // One list at a time; the first name of each says which list it is ("l<n>-...").
  void lists(int first, int count, const std::vector<std::string>& messages) {
    std::vector<std::int64_t> sent(count, 0), received(count, 0);
    Completion done;
    const std::size_t names = static_cast<std::size_t>(settings_.list_names);
    world_.touch_portal.set_hook([&](std::int64_t at, const std::string& line) {
      if (line.find("choiceUpdate") == std::string::npos) return false;
      json message = json::parse(line, nullptr, false);
      if (!message.is_object()) return false;
      auto value = message.find("value");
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
        done.add();
      }
      return true;
    });
    for (int i = 0; i < count; ++i) {
      auto at = world_.quellbox.send(messages[first + i]);
      if (!at) break;
      sent[i] = *at;
      if (!done.wait(i + 1, 2s)) break;
    }
    world_.touch_portal.set_hook({});
    pair_up(sent, received, results_.list);
  }

  std::string log_path() const {
    std::string name = subject_.label;
    for (char& c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    }
    return world_.log_dir + "/" + name + ".log";
  }

 private:
  // Before a start: what the process writes first may arrive before the driver waits for it.
  void forget_earlier_messages() {
    world_.touch_portal.inbox().clear();
    world_.quellbox.inbox().clear();
  }

  void observe_memory(const char* after) {
    if (!process_) return;
    if (auto memory = read_memory(process_->pid())) {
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
  }

  void pair_and_connect(Process& process) {
    auto& tp = world_.touch_portal;
    auto& qb = world_.quellbox;
    ++results_.start_to_pair.expected;
    auto pair = tp.inbox().wait_for(
        [](const std::string& line) {
          return is_json_with(line, {{"type", "pair"}, {"id", "QuellBox"}});
        },
        5s);
    if (!pair) throw Failure("no pair line within 5 s of the start");
    results_.start_to_pair.ns.push_back(pair->at_ns - process.started_at());

    tp.send(R"({"type":"info","status":"paired","sdkVersion":7,"tpVersionString":"4.3.0",)"
            R"("pluginVersion":3,"settings":[{"Reconnection interval in seconds":"1"}]})");
    auto frame_is = [](const char* action) {
      return [action](const std::string& text) { return is_json_with(text, {{"action", action}}); };
    };
    if (!qb.inbox().wait_for(frame_is("identify"), 5s)) {
      throw Failure("QuellBox got no identify frame within 5 s of the info");
    }
    if (!qb.inbox().wait_for(frame_is("list-custom-actions"), 2s)) {
      throw Failure("QuellBox got no list-custom-actions frame after identify");
    }
    if (!tp.inbox().wait_for(
            [](const std::string& line) {
              return is_json_with(line, {{"type", "settingUpdate"},
                                         {"name", "Connection status"},
                                         {"value", "Connected"}});
            },
            2s)) {
      throw Failure("no \"Connection status\" = Connected after the link opened");
    }
  }

  // closePlugin → exit; a subject that does not exit by itself is killed and ends its part.
  std::int64_t close_plugin(Process& process) {
    auto sent = world_.touch_portal.send(R"({"type":"closePlugin","pluginId":"QuellBox"})");
    if (!sent) throw Failure("the Touch Portal connection was gone before closePlugin");
    auto exit = process.wait_exit(3s);
    if (!exit) throw Failure("did not exit within 3 s of closePlugin (killed)");
    if (exit->status != 0) {
      results_.failures.push_back("exit status " + std::to_string(exit->status) +
                                  " after closePlugin");
    }
    return exit->at_ns - *sent;
  }

  CpuUse cpu_over_window(pid_t pid) {
    const CpuSample before = sample_cpu(pid);
    std::this_thread::sleep_for(std::chrono::seconds(settings_.window_seconds));
    return cpu_between(before, sample_cpu(pid));
  }

  static void pair_up(const std::vector<std::int64_t>& sent,
                      const std::vector<std::int64_t>& received, Series& into) {
    into.expected += static_cast<std::int64_t>(sent.size());
    std::int64_t last = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      if (sent[i] != 0 && received[i] != 0) into.ns.push_back(received[i] - sent[i]);
      last = std::max(last, received[i]);
    }
    if (!sent.empty() && sent.front() != 0 && last != 0) into.span_ns = last - sent.front();
  }

  World& world_;
  const Subject& subject_;
  const Settings& settings_;
  Results& results_;
  std::unique_ptr<Process> process_;
  bool broken_ = false;
};

void progress(const std::string& what) {
  std::fprintf(stderr, "  %s\n", what.c_str());
}

// Runs `what` for each subject in turn over blocks of `total` items, so that both see the
// same state of the machine.
template <class What>
void alternate(std::vector<Run*>& runs, const char* name, int total, int block, What&& what) {
  for (int first = 0; first < total; first += block) {
    const int count = std::min(block, total - first);
    for (Run* run : runs)
      run->step(name, [&] { what(*run, first, count); });
  }
}

}  // namespace

std::vector<Results> measure(const std::vector<Entrant>& entrants, const Settings& settings) {
  std::vector<Results> results(entrants.size());
  std::vector<Run> subjects;
  subjects.reserve(entrants.size());
  for (std::size_t i = 0; i < entrants.size(); ++i)
    subjects.emplace_back(entrants[i].world, entrants[i].subject, settings, results[i]);
  std::vector<Run*> runs, latency_runs;
  for (Run& run : subjects) {
    runs.push_back(&run);
    if (run.scope() != Scope::paced_presses) latency_runs.push_back(&run);
  }
  for (Run* run : runs)
    run->step("the start", [&] { run->open(); });

  progress("presses at " + std::to_string(settings.press_rate) + "/s");
  alternate(runs, "paced presses", settings.presses, 1'000, [&](Run& run, int first, int count) {
    run.presses('p', first, count, settings.press_rate, run.results().press_paced);
  });
  if (settings.only_paced_presses) latency_runs.clear();
  progress("a burst of presses");
  for (Run* run : latency_runs) {
    run->step("the burst",
              [&] { run->presses('b', 0, settings.presses, 0, run->results().press_burst); });
  }
  progress("status updates");
  alternate(latency_runs, "status updates", settings.statuses, 500,
            [&](Run& run, int first, int count) { run.statuses(first, count); });
  progress("custom-action lists");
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
  alternate(latency_runs, "lists", settings.lists, 50,
            [&](Run& run, int first, int count) { run.lists(first, count, messages); });

  progress("idle while connected, then QuellBox down and the link retrying");
  for (Run* run : runs) {
    if (run->scope() == Scope::every_figure && !settings.only_paced_presses) {
      run->step("the idle and retry windows", [&] { run->idle_and_retry(); });
    }
  }
  for (Run* run : runs)
    run->step("the close", [&] { run->close(); });

  progress("starts and closes");
  alternate(latency_runs, "a start and close", settings.starts, 1,
            [&](Run& run, int, int) { run.start_and_stop(); });

  for (Run* run : runs) {
    if (!run->results().failures.empty()) {
      run->results().failures.push_back("its output is in " + run->log_path());
    }
  }
  return results;
}

}  // namespace qb_bench
