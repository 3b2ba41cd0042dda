// The processes the benchmark starts: the subjects it measures, and the spinners that keep the
// machine's other CPUs busy for the loaded run.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qb_bench {

// A program to run: the plugin, or this benchmark in one of its relay roles.
struct Command {
  std::string path;
  std::vector<std::string> arguments;
};

// A started subject (stdin from /dev/null, stdout and stderr to `log_path`); killed and
// reaped if the run ends before it exits by itself.
class Process {
 public:
  Process(const Command& command, const std::string& log_path);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  std::int64_t started_at() const { return started_at_; }
  // Readable once the process has exited: for the loop to watch.
  int exit_fd() const { return pidfd_; }
  // Reaps it once exit_fd() is readable: the exit status, or 128 + signal.
  int reap();

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::int64_t started_at_ = 0;
  bool running_ = true;
};

// `count` processes that spin on a CPU each (as far as the scheduler spreads them) until this
// object ends; they also end with the benchmark.
class Spinners {
 public:
  explicit Spinners(int count);
  ~Spinners();
  Spinners(const Spinners&) = delete;
  Spinners& operator=(const Spinners&) = delete;
  int count() const { return static_cast<int>(pids_.size()); }

 private:
  std::vector<pid_t> pids_;
};

// The CPUs this process may run on.
int usable_cpus();

}  // namespace qb_bench
