/*
 * Starts a command with its output appended to a log and holds a pidfd for it, which a poll loop
 * can watch for its exit. It also forks children that keep CPUs busy and counts the CPUs this
 * process may use. Both classes kill and reap the children they still own when destroyed.
 */
#include "process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "wire.hpp"

extern char** environ;

namespace qb_bench {

Process::Process(const Command& command, const std::string& log_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  // The actions run in order: descriptor 1 must be the log before 2 is made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.path.c_str()));
  for (const auto& argument : command.arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  started_at_ = now_ns();
  const int error =
      posix_spawn(&pid_, command.path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    throw std::runtime_error("cannot start " + command.path + ": " + std::strerror(error));
  }
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ < 0) {
    // A throwing constructor gets no destructor call, so the child has to be killed and reaped
    // here.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("pidfd_open failed");
  }
}

Process::~Process() {
  if (running_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (pidfd_ >= 0) close(pidfd_);
}

int Process::reap() {
  int status = 0;
  waitpid(pid_, &status, 0);
  running_ = false;
  // Death by a signal follows the shell's convention: SIGKILL, 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Spinners::Spinners(int count) {
  const pid_t parent = getpid();
  for (int i = 0; i < count; ++i) {
    const pid_t pid = fork();  // the benchmark has one thread, so fork is safe here
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The death signal covers only a parent that dies after prctl(); this check catches one that
      // died before.
      if (getppid() != parent) _exit(0);
      volatile std::uint64_t turns = 0;
      for (;;)
        turns = turns + 1;
    }
    if (pid > 0) pids_.push_back(pid);
  }
}

Spinners::~Spinners() {
  // All are killed before the first wait, so they end side by side.
  for (pid_t pid : pids_)
    kill(pid, SIGKILL);
  for (pid_t pid : pids_)
    waitpid(pid, nullptr, 0);
}

int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0)
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  return CPU_COUNT(&set);
}

}  // namespace qb_bench
