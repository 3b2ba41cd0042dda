// Runs a simulator as a child process with its standard input and output on pipes, and
// collects its transcript line by line, so that a test can type commands and wait for lines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sim_test {

using namespace std::chrono_literals;

class SimProcess {
 public:
  // Starts `program` with `args`; throws std::runtime_error when it cannot.
  SimProcess(const std::string& program, const std::vector<std::string>& args);
  ~SimProcess();  // SIGTERM, then SIGKILL if it lingers
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // Types one command line.
  void command(std::string_view line);
  void close_stdin();

  // The next transcript line that contains `text`, skipping the others; nothing on timeout.
  std::optional<std::string> line_with(std::string_view text,
                                       std::chrono::milliseconds timeout = 10s);
  // The port of the "listening on HOST:PORT" line.
  unsigned short listening_port();
  // Everything printed so far, as one text and line by line.
  std::string transcript() const;
  std::vector<std::string> lines() const;
  // The exit status once the process has ended; nothing on timeout.
  std::optional<int> exit_status(std::chrono::milliseconds timeout = 10s);

 private:
  void read_output();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::size_t next_ = 0;  // lines before this one have been looked at by line_with()
  bool output_ended_ = false;
  std::thread reader_;
};

}  // namespace sim_test
