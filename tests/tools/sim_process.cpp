/*
 * Runs a program with its standard input and output on pipes. command() writes lines to it, while
 * a reader thread splits its output into lines_ and wakes whoever waits in line_with() or
 * listening_port(). The mutex guards the lines, the search cursor and the end-of-output flag. Each
 * line_with() resumes where the last one stopped, so callers must ask for lines in printed order.
 */
#include "sim_process.hpp"

#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sim_test {

SimProcess::SimProcess(const std::string& program, const std::vector<std::string>& args) {
  // A simulator that has exited must fail the test, not kill it through a write to its pipe.
  std::signal(SIGPIPE, SIG_IGN);
  int in[2];
  int out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
  // argv points into these strings, so they must stay unchanged until the child has called
  // execv().
  std::vector<std::string> argv_storage{program};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[0]);
    ::close(in[1]);
    ::close(out[0]);
    ::close(out[1]);
    ::execv(program.c_str(), argv.data());
    std::fprintf(stderr, "cannot run %s: %s\n", program.c_str(), std::strerror(errno));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The parent has closed its copies of the child's ends; had it kept the output's write end, the
  // reader would never see the end of output.
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  reader_ = std::thread([this] { read_output(); });
}

SimProcess::~SimProcess() {
  close_stdin();
  if (!exit_status(0ms)) {
    ::kill(pid_, SIGTERM);
    if (!exit_status(5s)) {
      ::kill(pid_, SIGKILL);
      exit_status(5s);
    }
  }
  // The reader stops at the end of output, so the join follows the child's end and comes before
  // the descriptor is closed.
  reader_.join();
  ::close(stdout_fd_);
}

void SimProcess::command(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto n = ::write(stdin_fd_, rest.data(), rest.size());
    // A failed write is dropped silently; the test then notices the missing output.
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void SimProcess::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

void SimProcess::read_output() {
  std::string pending;
  char chunk[4096];
  for (;;) {
    const auto n = ::read(stdout_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A read can end in the middle of a line: "ab\ncd" stores "ab" and keeps "cd" for the next
    // chunk.
    pending.append(chunk, static_cast<std::size_t>(n));
    std::size_t newline = 0;
    while ((newline = pending.find('\n')) != std::string::npos) {
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(pending.substr(0, newline));
      }
      changed_.notify_all();
      pending.erase(0, newline + 1);
    }
  }
  {
    std::lock_guard lock(mutex_);
    output_ended_ = true;
  }
  changed_.notify_all();
}

std::optional<std::string> SimProcess::line_with(std::string_view text,
                                                 std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  changed_.wait_for(lock, timeout, [&] {
    for (; next_ < lines_.size(); ++next_) {
      if (lines_[next_].find(text) != std::string::npos) {
        // Stepping past the match lets each line satisfy only one call. Lines passed over without
        // a match are not searched again, even after a timeout.
        found = lines_[next_++];
        return true;
      }
    }
    return output_ended_;
  });
  return found;
}

unsigned short SimProcess::listening_port() {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  // Looked for from the first line on, and without moving the cursor of line_with().
  changed_.wait_for(lock, 10s, [&] {
    for (const auto& line : lines_) {
      if (line.find("listening on ") != std::string::npos) found = line;
    }
    return found || output_ended_;
  });
  if (!found) {
    // transcript() takes the same mutex and would deadlock if it were still held.
    lock.unlock();
    throw std::runtime_error("the simulator printed no listening line:\n" + transcript());
  }
  return static_cast<unsigned short>(std::stoi(found->substr(found->rfind(':') + 1)));
}

std::string SimProcess::transcript() const {
  std::lock_guard lock(mutex_);
  std::string all;
  for (const auto& line : lines_)
    all += line + "\n";
  return all;
}

std::vector<std::string> SimProcess::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::optional<int> SimProcess::exit_status(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so its status is kept for later calls.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    const auto r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      // Death by a signal is reported as shells do: SIGTERM, 15, gives 143.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace sim_test
