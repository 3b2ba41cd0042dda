/*
 * Turns the bytes on standard input into command lines and runs them in order on one thread.
 * read_loop() cuts out the lines; execute() tries verbatim commands, then the built-ins, then the
 * other registered commands. Commands that sleep or wait block in ChangeSignal::wait(), which
 * notify() wakes from other threads. stopping_ ends everything: the pipe interrupts poll() and the
 * signal interrupts a wait. Commands are added first, then start() runs, then stop().
 */
#include "command_loop.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <fmt/format.h>

#include "text.hpp"

namespace sims {

namespace {

// A longer line is not a command anyone typed; it is passed over whole.
constexpr std::size_t MAX_COMMAND_BYTES = 64 * 1024;

}  // namespace

void ChangeSignal::notify() {
  {
    // Taking the mutex also covers `stop`, which is set without it: a waiter has either not yet
    // tested its predicate or is already asleep, so the wake-up is not lost.
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  changed_.notify_all();
}

bool ChangeSignal::wait(const std::function<bool()>& holds, Seconds timeout,
                        const std::atomic<bool>& stop) {
  // The deadline is fixed once, so repeated notifications do not prolong the wait.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::nanoseconds>(timeout);
  for (;;) {
    std::uint64_t seen = 0;
    {
      // The generation is read before holds() runs, without the mutex held during that check. If
      // seen is 4 and a notify() makes it 5 while holds() is returning false, the wait below
      // returns at once and the condition is checked again.
      std::lock_guard lock(mutex_);
      seen = generation_;
    }
    if (holds()) return true;
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [&] { return stop || generation_ != seen; }) || stop) {
      return false;
    }
  }
}

CommandLoop::CommandLoop(Transcript& transcript, ChangeSignal& signal, LoopOptions options)
    : transcript_(transcript),
      signal_(signal),
      options_(options),
      wait_timeout_(options.wait_timeout) {
  if (::pipe(wake_fds_) != 0) throw std::runtime_error("cannot create the command loop's pipe");
}

CommandLoop::~CommandLoop() {
  // Joining comes before the closes, because the reader polls wake_fds_[0].
  stop();
  ::close(wake_fds_[0]);
  ::close(wake_fds_[1]);
}

// Must come before start(): the loop's thread goes through commands_ without a lock.
void CommandLoop::add(Command command) {
  commands_.push_back(std::move(command));
}

void CommandLoop::start(std::function<void(int status)> on_end) {
  thread_ = std::thread([this, on_end = std::move(on_end)] { read_loop(on_end); });
}

void CommandLoop::stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  // The reader sleeps in poll(), commands in the signal's wait.
  const char byte = 0;
  // Nothing reads this byte back, so the pipe stays readable and a reader that is busy with a
  // command still sees it at its next poll().
  [[maybe_unused]] const auto n = ::write(wake_fds_[1], &byte, 1);
  signal_.notify();
  // A thread cannot join itself, so a stop() coming from a command or from on_end detaches
  // instead.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  thread_.join();
}

void CommandLoop::read_loop(const std::function<void(int)>& on_end) {
  int status = 0;
  auto finish = [&](int s) {
    // An end caused by stop() is not reported; on_end is for a loop that ended by itself.
    if (!stopping_ && on_end) on_end(s);
  };
  if (!options_.read_stdin) {
    // The condition is never true, so only stop() ends this in practice. 1e9 seconds is 1e18
    // nanoseconds, which still fits the 64-bit count the deadline is computed in.
    signal_.wait([] { return false; }, Seconds(1e9), stopping_);
    return;
  }

  std::string pending;
  bool overlong = false;
  char chunk[4096];
  while (!stopping_ && !quit_) {
    pollfd fds[2] = {{0, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & POLLNVAL) != 0) break;  // no standard input at all
    const auto n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The last line may lack its newline; it still runs, and still counts in strict mode.
      if (!pending.empty() && !overlong && !execute(pending) && options_.strict) status = 1;
      break;
    }
    std::string_view data(chunk, static_cast<std::size_t>(n));
    while (!data.empty() && !quit_ && status == 0) {
      const auto newline = data.find('\n');
      const auto part = data.substr(0, newline);
      // Lines may span reads: "press a\nwa" runs "press a" and keeps "wa", which a following
      // "it\n" completes to "wait".
      if (!overlong) pending.append(part);
      // The length is checked on every piece, so pending never grows beyond the limit plus one
      // chunk. The rest of the line is skipped up to its newline, and the error is printed once.
      if (pending.size() > MAX_COMMAND_BYTES) {
        if (!overlong) transcript_.error("command line longer than 64 KiB passed over");
        overlong = true;
        pending.clear();
      }
      if (newline == std::string_view::npos) break;
      data.remove_prefix(newline + 1);
      if (!overlong && !execute(pending) && options_.strict) status = 1;
      overlong = false;
      pending.clear();
    }
    if (status != 0) break;
  }
  finish(status);
}

bool CommandLoop::execute(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos) return true;
  line.remove_prefix(first);
  if (options_.echo) transcript_.line(fmt::format("$ {}", line));

  const auto name_end = line.find_first_of(" \t");
  const auto name = line.substr(0, name_end);
  // Verbatim commands are matched before the line is split into words, since splitting could fail
  // on or alter text that must arrive as typed. They therefore also win over a built-in of the
  // same name.
  for (const auto& command : commands_) {
    if (!command.verbatim || command.name != name) continue;
    const auto rest_start =
        name_end == std::string_view::npos ? line.size() : line.find_first_not_of(" \t", name_end);
    const auto rest =
        rest_start == std::string_view::npos ? std::string_view() : line.substr(rest_start);
    if (rest.empty()) {
      transcript_.error(fmt::format("usage: {}", command.usage));
      return false;
    }
    return command.run({std::string(rest)});
  }

  std::string error;
  const auto words = split_words(line, error);
  if (!words) {
    transcript_.error(error);
    return false;
  }
  // A line that is not blank can still yield no words, and the code below relies on
  // words->front().
  if (words->empty()) return true;

  bool handled = false;
  // Built-ins come first, so a non-verbatim command with a built-in's name is not reached.
  const bool ok = run_builtin(*words, handled);
  if (handled) return ok;

  for (const auto& command : commands_) {
    if (command.name != words->front()) continue;
    const std::vector<std::string> args(words->begin() + 1, words->end());
    if (args.size() < command.min_args || args.size() > command.max_args) {
      transcript_.error(fmt::format("usage: {}", command.usage));
      return false;
    }
    try {
      return command.run(args);
    } catch (const std::exception& e) {
      transcript_.error(fmt::format("{}: {}", command.name, e.what()));
      return false;
    }
  }
  transcript_.error(
      fmt::format("unknown command {}; \"help\" lists the commands", quote(words->front())));
  return false;
}

bool CommandLoop::run_builtin(const std::vector<std::string>& words, bool& handled) {
  handled = true;
  const auto& name = words.front();
  if (name == "help") {
    print_help();
    return true;
  }
  if (name == "quit" || name == "exit") {
    // Only marks the end: read_loop() leaves after this command, dropping any lines left in its
    // chunk, and reports status 0.
    quit_ = true;
    return true;
  }
  if (name == "echo") {
    transcript_.line(join({words.begin() + 1, words.end()}, " "));
    return true;
  }
  if (name == "sleep" || name == "timeout") {
    // The size counts the name itself, so exactly one argument is accepted.
    const auto seconds = words.size() == 2 ? parse_seconds(words[1]) : std::nullopt;
    if (!seconds) {
      transcript_.error(fmt::format("usage: {} SECONDS", name));
      return false;
    }
    if (name == "timeout") {
      wait_timeout_ = Seconds(*seconds);
      return true;
    }
    return sleep(Seconds(*seconds));
  }
  handled = false;
  return true;
}

void CommandLoop::print_help() {
  std::size_t width = 0;
  for (const auto& c : commands_)
    width = std::max(width, c.usage.size());
  const std::vector<std::pair<std::string, std::string>> builtins{
      {"sleep SECONDS", "pause the command sequence"},
      {"timeout SECONDS", "how long later \"wait\" commands wait (default 10)"},
      {"echo TEXT...", "print TEXT into the transcript"},
      {"help", "this list"},
      {"quit", "stop the simulator (also: end of input, Ctrl-C)"},
  };
  for (const auto& [usage, summary] : builtins)
    width = std::max(width, usage.size());
  for (const auto& c : commands_)
    transcript_.line(fmt::format("  {:<{}}  {}", c.usage, width, c.summary));
  for (const auto& [usage, summary] : builtins) {
    transcript_.line(fmt::format("  {:<{}}  {}", usage, width, summary));
  }
}

bool CommandLoop::sleep(Seconds duration) {
  // Notifications wake this wait, but the condition stays false and the deadline stays put, so the
  // full duration passes unless the loop is stopped.
  signal_.wait([] { return false; }, duration, stopping_);
  return !stopping_;
}

bool CommandLoop::wait_for(std::string_view what, const std::function<bool()>& holds) {
  if (signal_.wait(holds, wait_timeout_, stopping_)) return true;
  // A wait cut short by stop() is no timeout and prints nothing.
  if (!stopping_) {
    transcript_.error(
        fmt::format("timed out after {:g} s waiting for {}", wait_timeout_.count(), what));
  }
  return false;
}

}  // namespace sims
