// A program started by a test: its own process group and working directory, standard output
// and error captured together (at once, or from when the test asks), its exit awaited with a
// deadline. Linux only (the test drives other builds of the
// plugin from outside, the Windows one through Wine).
#pragma once

#include <sys/types.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace blackbox {

struct StartOptions {
  std::filesystem::path working_directory;  // empty: the test's own
  // Unread, the pipe fills and the program's writes to it wait, as they do when whoever started
  // the program does not keep up; start_reading() ends that.
  bool read_output = true;
};

class ChildProcess {
 public:
  // Starts argv[0] (searched in PATH) with no standard input. Throws std::system_error.
  explicit ChildProcess(const std::vector<std::string>& argv, const StartOptions& options = {});
  // Kills the whole process group if it is still running.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The exit status (0-255), 128 + the signal's number if a signal ended it, nothing if it is
  // still running at the deadline.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }
  // Standard output and error so far.
  std::string output() const;
  // Reads a pipe left unread so far, from what fills it on; a pipe read already goes on.
  void start_reading();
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
