// A program started by a test: its own process group, standard output and error captured
// together, its exit awaited with a deadline. Linux only (the test drives other builds of the
// plugin from outside, the Windows one through Wine).
#pragma once

#include <sys/types.h>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace blackbox {

class ChildProcess {
 public:
  // Starts argv[0] (searched in PATH) with no standard input. Throws std::system_error.
  explicit ChildProcess(const std::vector<std::string>& argv);
  // Kills the whole process group if it is still running.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The exit status (0-255), 128 + the signal's number if a signal ended it, nothing if it is
  // still running at the deadline.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
  // Standard output and error so far.
  std::string output() const;
  // Stops reading standard output and error and closes their pipe, as a reader that goes
  // away would: the program's next write there fails.
  void close_output();

 private:
  void kill_group() noexcept;

  pid_t pid_ = -1;
  std::optional<int> status_;
  int out_fd_ = -1;
  mutable std::mutex output_lock_;
  std::string output_;
  std::atomic<bool> stop_reading_{false};
  std::atomic<bool> output_ended_{false};
  std::thread reader_;
};

}  // namespace blackbox
