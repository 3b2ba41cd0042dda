#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace testing_support {
namespace {

std::system_error os_error(int code, const std::string& what) {
  return std::system_error(code, std::generic_category(), what);
}

// A pipe whose ends the programs started later do not inherit: a program sees the end of its
// input when the test closes it, whatever else the test started meanwhile.
void open_pipe(int (&fds)[2]) {
  if (::pipe(fds) != 0) throw os_error(errno, "pipe");
  for (const int fd : fds)
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const StartOptions& options)
    : stop_grace_(options.stop_grace) {
  if (argv.empty()) throw std::invalid_argument("no command");
  // A program that has exited must fail the test, not kill it through a write to its input.
  // (The program inherits the setting, as it would from a shell that ignores SIGPIPE.)
  if (options.pipe_input) std::signal(SIGPIPE, SIG_IGN);
  int out_fds[2];
  open_pipe(out_fds);
  int in_fds[2] = {-1, -1};
  if (options.pipe_input) {
    try {
      open_pipe(in_fds);
    } catch (...) {
      ::close(out_fds[0]);
      ::close(out_fds[1]);
      throw;
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  if (options.pipe_input)
    posix_spawn_file_actions_adddup2(&actions, in_fds[0], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fds[1], 1);
  if (options.capture_errors) posix_spawn_file_actions_adddup2(&actions, out_fds[1], 2);
  if (!options.working_directory.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.working_directory.c_str());
  // A group of its own, so that a stuck run is ended with everything it started (Wine's
  // loader and its helpers).
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int error = ::posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out_fds[1]);
  close_fd(in_fds[0]);
  if (error != 0) {
    ::close(out_fds[0]);
    close_fd(in_fds[1]);
    throw os_error(error, "cannot start " + argv[0]);
  }
  out_fd_ = out_fds[0];
  in_fd_ = in_fds[1];
  if (options.read_output) start_reading();
}

ChildProcess::~ChildProcess() {
  close_input();
  if (!status_) {
    // Still running, so the group id is still its own.
    if (stop_grace_.count() > 0) {
      signal_group(SIGTERM);
      wait_for_exit(stop_grace_);
    }
    if (!status_) {
      signal_group(SIGKILL);
      int ignored = 0;
      ::waitpid(pid_, &ignored, 0);
    }
  }
  close_output();
}

void ChildProcess::signal_group(int signal) noexcept {
  ::kill(-pid_, signal);
}

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      break;
    }
    if (done < 0 && errno != EINTR) throw os_error(errno, "waitpid");
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The last lines may still be in the pipe; an unread pipe keeps them.
  if (!reader_.joinable()) return status_;
  std::unique_lock lock(output_lock_);
  output_changed_.wait_for(lock, std::chrono::seconds(2), [&] { return output_ended_; });
  return status_;
}

bool ChildProcess::write_input(std::string_view text) {
  while (!text.empty()) {
    const auto n = ::write(in_fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool ChildProcess::write_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  return write_input(text);
}

void ChildProcess::close_input() {
  close_fd(in_fd_);
}

void ChildProcess::start_reading() {
  if (reader_.joinable() || out_fd_ < 0) return;
  reader_ = std::thread([this] { read_loop(); });
}

void ChildProcess::read_loop() {
  // Helpers that outlive the program (a wineserver) may hold the pipe open: the reader stops
  // when told to, after taking what is there.
  char chunk[4096];
  for (;;) {
    pollfd ready{out_fd_, POLLIN, 0};
    const bool stop = stop_reading_.load();
    const int n_ready = ::poll(&ready, 1, stop ? 0 : 50);
    if (n_ready < 0 && errno == EINTR) continue;
    if (n_ready <= 0) {
      if (stop) break;
      continue;
    }
    const ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      std::lock_guard lock(output_lock_);
      output_.append(chunk, static_cast<std::size_t>(n));
    }
    output_changed_.notify_all();
  }
  {
    std::lock_guard lock(output_lock_);
    output_ended_ = true;
  }
  output_changed_.notify_all();
}

void ChildProcess::close_output() {
  stop_reading_ = true;
  if (reader_.joinable()) reader_.join();
  close_fd(out_fd_);
}

std::string ChildProcess::output() const {
  std::lock_guard lock(output_lock_);
  return output_;
}

std::vector<std::string> ChildProcess::lines() const {
  std::lock_guard lock(output_lock_);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = 0; (end = output_.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(output_.substr(start, end - start));
  return lines;
}

namespace {

// The first complete line of `text` from `start` on that contains `wanted`: its start and its
// end ("\n").
std::optional<std::pair<std::size_t, std::size_t>> find_line(const std::string& text,
                                                             std::size_t start,
                                                             std::string_view wanted) {
  for (std::size_t end = 0; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    if (std::string_view(text).substr(start, end - start).find(wanted) != std::string_view::npos)
      return std::pair{start, end};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ChildProcess::line_with(std::string_view text,
                                                   std::chrono::milliseconds timeout) {
  std::unique_lock lock(output_lock_);
  std::optional<std::string> found;
  output_changed_.wait_for(lock, timeout, [&] {
    if (const auto line = find_line(output_, next_line_, text)) {
      found = output_.substr(line->first, line->second - line->first);
      next_line_ = line->second + 1;
      return true;
    }
    // The complete lines looked at are not looked at again.
    const auto last_end = output_.rfind('\n');
    if (last_end != std::string::npos && last_end >= next_line_) next_line_ = last_end + 1;
    return output_ended_;
  });
  return found;
}

std::optional<std::string> ChildProcess::first_line_with(std::string_view text,
                                                         std::chrono::milliseconds timeout) {
  std::unique_lock lock(output_lock_);
  std::optional<std::string> found;
  output_changed_.wait_for(lock, timeout, [&] {
    if (const auto line = find_line(output_, 0, text))
      found = output_.substr(line->first, line->second - line->first);
    return found || output_ended_;
  });
  return found;
}

}  // namespace testing_support
