// A program started by a test: its own process group and working directory, its standard
// output (and error, unless told otherwise) captured, at once or from when the test asks, as
// text and as lines, its standard input on a pipe if the test types into it, and its exit
// awaited with a deadline. POSIX only: the black-box tests drive other builds of the plugin
// from outside, the Windows one through Wine.
#pragma once

#include <sys/types.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

struct StartOptions {
  std::filesystem::path working_directory;  // empty: the test's own
  // Unread, the pipe fills and the program's writes to it wait, as they do when whoever started
  // the program does not keep up; start_reading() ends that.
  bool read_output = true;
  // Standard error into the same pipe as standard output; else it stays the test's own.
  bool capture_errors = true;
  // Standard input on a pipe, for write_input(); else it reads /dev/null.
  bool pipe_input = false;
  // When the object goes with the program still running: how long a SIGTERM to its group is
  // given before SIGKILL. Zero: SIGKILL at once.
  std::chrono::milliseconds stop_grace{0};
};

class ChildProcess {
 public:
  // Starts argv[0] (searched in PATH) with the test's environment. Throws std::system_error.
  explicit ChildProcess(const std::vector<std::string>& argv, const StartOptions& options = {});
  // Closes standard input and ends the whole process group if it is still running.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The exit status (0-255), 128 + the signal's number if a signal ended it, nothing if it is
  // still running at the deadline.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  pid_t pid() const { return pid_; }

  // Writes `text` whole to standard input (with pipe_input); false once the program has
  // closed it.
  bool write_input(std::string_view text);
  // `line` and a line end.
  bool write_line(std::string_view line);
  void close_input();

  // What it printed so far.
  std::string output() const;
  // Its complete lines so far, without their "\n".
  std::vector<std::string> lines() const;
  // The next complete line that contains `text`, skipping the others; nothing at the deadline
  // or once the output has ended.
  std::optional<std::string> line_with(
      std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The same, looked for from the first line on, and without moving line_with()'s place.
  std::optional<std::string> first_line_with(std::string_view text,
                                             std::chrono::milliseconds timeout);

  // Reads a pipe left unread so far, from what fills it on; a pipe read already goes on.
  void start_reading();
  // Stops reading standard output and error and closes their pipe, as a reader that goes
  // away would: the program's next write there fails.
  void close_output();

 private:
  void read_loop();
  void signal_group(int signal) noexcept;

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::chrono::milliseconds stop_grace_;
  int in_fd_ = -1;
  int out_fd_ = -1;
  mutable std::mutex output_lock_;
  std::condition_variable output_changed_;
  std::string output_;
  std::size_t next_line_ = 0;  // where line_with() looks on from, an offset into output_
  bool output_ended_ = false;
  std::atomic<bool> stop_reading_{false};
  std::thread reader_;
};

}  // namespace testing_support
