#include "host/wake_cpus.hpp"

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

namespace host {

#if defined(__linux__)

namespace {

class LinuxWakeCpus final : public WakeCpus {
 public:
  LinuxWakeCpus() {
    // The set the process was started with (taskset, a container's limit), not every
    // processor: a thread let go returns to it.
    CPU_ZERO(&allowed_);
    if (pthread_getaffinity_np(pthread_self(), sizeof allowed_, &allowed_) != 0) {
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        CPU_SET(cpu, &allowed_);
    }
  }

  int current_cpu() override {
    const int cpu = sched_getcpu();  // read from the vDSO, no system call
    return cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed_) ? ANY_CPU : cpu;
  }

  Thread this_thread() override { return static_cast<Thread>(pthread_self()); }

  void wake_on(Thread thread, int cpu) override {
    cpu_set_t set = allowed_;
    if (cpu != ANY_CPU) {
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
    }
    static_cast<void>(pthread_setaffinity_np(static_cast<pthread_t>(thread), sizeof set, &set));
  }

 private:
  cpu_set_t allowed_;
};

}  // namespace

std::shared_ptr<WakeCpus> system_wake_cpus() {
  return std::make_shared<LinuxWakeCpus>();
}

#else

// Windows: a thread's ideal processor (SetThreadIdealProcessorEx) would be the equivalent, a
// preference that never holds a thread off a busy processor. It is left out because it could
// not be measured: the only Windows this project runs is Wine, whose threads the Linux
// scheduler places, and where a woken thread lands is worth setting only where it is measured.
// macOS: there is no call that places a thread on a processor (the affinity policy of
// thread_policy_set groups threads as a hint, and Apple silicon ignores it).
std::shared_ptr<WakeCpus> system_wake_cpus() {
  return nullptr;
}

#endif

}  // namespace host
