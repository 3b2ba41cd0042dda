// The simulators' command interpreter: reads commands from standard input, one per line, and
// runs them one after the other on a thread of its own, so that a script can pipe in a whole
// session ("press ...", "wait ...", "sleep ...") and each command starts when the one before
// it has finished. The network side runs on another thread and reports changes through a
// ChangeSignal, which is what "wait" commands block on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "transcript.hpp"

namespace sims {

using Seconds = std::chrono::duration<double>;

// Wakes waiting commands whenever the simulated peer's state changes.
class ChangeSignal {
 public:
  void notify();
  // Re-evaluates `holds` after every notify() until it is true (true), the timeout passes or
  // `stop` is set (false); whoever sets `stop` calls notify() after it. `holds` takes its own
  // locks.
  bool wait(const std::function<bool()>& holds, Seconds timeout, const std::atomic<bool>& stop);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t generation_ = 0;
};

struct Command {
  std::string name;
  std::string usage;    // e.g. "press ACTION [FIELD=VALUE...]"
  std::string summary;  // one line for "help"
  std::size_t min_args = 0;
  std::size_t max_args = std::numeric_limits<std::size_t>::max();
  // False when the command was refused or missed its goal; it has printed why.
  std::function<bool(const std::vector<std::string>& args)> run;
  // The rest of the line after the name is one argument, as typed: no quotes, no comment.
  bool verbatim = false;
};

struct LoopOptions {
  bool read_stdin = true;
  bool echo = false;    // print each command before running it (input that is not a terminal)
  bool strict = false;  // the first failed command ends the loop with status 1
  Seconds wait_timeout{10};
};

class CommandLoop {
 public:
  CommandLoop(Transcript& transcript, ChangeSignal& signal, LoopOptions options);
  ~CommandLoop();
  CommandLoop(const CommandLoop&) = delete;
  CommandLoop& operator=(const CommandLoop&) = delete;

  void add(Command command);

  // Starts reading standard input. `on_end` runs on the loop's thread when the loop ends by
  // itself ("quit", end of input, a failure in strict mode) with the exit status to use.
  void start(std::function<void(int status)> on_end);
  // Interrupts reading, sleeping and waiting and joins the thread. Safe to call twice.
  void stop();

  // Runs one command line; false when it failed. Called by the loop's thread.
  bool execute(std::string_view line);

  // For commands: sleeps, returning false if the loop is being stopped.
  bool sleep(Seconds duration);
  // For commands: waits until `holds` is true; on timeout prints "timed out waiting for WHAT".
  bool wait_for(std::string_view what, const std::function<bool()>& holds);

 private:
  void read_loop(const std::function<void(int)>& on_end);
  bool run_builtin(const std::vector<std::string>& words, bool& handled);
  void print_help();

  Transcript& transcript_;
  ChangeSignal& signal_;
  LoopOptions options_;
  std::vector<Command> commands_;
  Seconds wait_timeout_;
  bool quit_ = false;
  int wake_fds_[2] = {-1, -1};
  // Set by stop(), which then wakes the reader through the pipe and waits through the signal.
  // (A std::jthread's stop token would do this, but Apple's libc++ has none.)
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace sims
