/*
 * Spawns a command with its standard output and error on one pipe, drains that pipe on a
 * background thread and reaps the process. The constructor leaves the read end in out_fd_, and the
 * reader thread appends to output_ under output_lock_. Two atomic flags link the threads:
 * stop_reading_ tells the reader to finish, output_ended_ tells wait_for_exit that it has. Once
 * status_ is set the process has been reaped, and pid_ is no longer signalled or waited for.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <system_error>

extern char** environ;

namespace blackbox {
namespace {

std::system_error os_error(int code, const char* what) {
  return std::system_error(code, std::generic_category(), what);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const StartOptions& options) {
  if (argv.empty()) throw std::invalid_argument("no command");
  int pipe_fds[2];
  // Close-on-exec keeps both original descriptors out of the child; the copies dup2 makes as 1 and
  // 2 lack the flag and survive.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw os_error(errno, "pipe2");

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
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
  // posix_spawnp returns its error number instead of setting errno, so that value goes into the
  // exception.
  const int error = ::posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipe_fds[1]);
  if (error != 0) {
    ::close(pipe_fds[0]);
    throw os_error(error, ("cannot start " + argv[0]).c_str());
  }
  out_fd_ = pipe_fds[0];
  if (options.read_output) start_reading();
}

void ChildProcess::start_reading() {
  // After close_output() the thread is no longer joinable, so the descriptor check is what
  // prevents a restart.
  if (reader_.joinable() || out_fd_ < 0) return;
  reader_ = std::thread([this] {
    // Helpers that outlive the program (a wineserver) may hold the pipe open: the reader stops
    // when told to, after taking what is there.
    char chunk[4096];
    for (;;) {
      pollfd ready{out_fd_, POLLIN, 0};
      const bool stop = stop_reading_.load();
      // Once told to stop, the poll no longer waits: the loop goes on while data is ready and ends
      // at the first empty poll.
      const int n_ready = ::poll(&ready, 1, stop ? 0 : 50);
      if (n_ready < 0 && errno == EINTR) continue;
      if (n_ready <= 0) {
        if (stop) break;
        continue;
      }
      const ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // Zero means that every write end is closed, which is why the constructor closes the
      // parent's.
      if (n <= 0) break;
      std::lock_guard lock(output_lock_);
      output_.append(chunk, static_cast<std::size_t>(n));
    }
    output_ended_ = true;
  });
}

ChildProcess::~ChildProcess() {
  if (!status_) {
    // Still running, so the group id is still its own.
    kill_group();
    int ignored = 0;
    ::waitpid(pid_, &ignored, 0);
  }
  close_output();
}

void ChildProcess::close_output() {
  // The reader is joined before the close, or it could poll a descriptor number already reused.
  // Setting -1 makes a second call, such as the destructor's, harmless.
  stop_reading_ = true;
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
  out_fd_ = -1;
}

void ChildProcess::kill_group() noexcept {
  ::kill(-pid_, SIGKILL);
}

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      // Exit code 3 gives 3; SIGKILL, signal 9, gives 137. The result is kept because a process
      // can be reaped only once.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      break;
    }
    if (done < 0 && errno != EINTR) throw os_error(errno, "waitpid");
    // Tested after waitpid, so a zero timeout still checks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The last lines may still be in the pipe; an unread pipe keeps them.
  if (!reader_.joinable()) return status_;
  // This wait comes on top of the timeout and is capped, as a surviving helper can keep the pipe
  // open.
  const auto output_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!output_ended_ && std::chrono::steady_clock::now() < output_deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return status_;
}

std::string ChildProcess::output() const {
  std::lock_guard lock(output_lock_);
  return output_;
}

}  // namespace blackbox
