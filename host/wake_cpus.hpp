// Where the worker pool's idle threads wake up. Waking a thread on the processor that wakes it
// costs a few microseconds; waking it on another one, which may be asleep, can cost a hundred.
// The pool's workers are woken by the thread that reads Touch Portal's socket, which goes back
// to waiting right after, so an idle worker is best woken on the reader's processor. The pool
// decides where (worker_pool.cpp); this is the platform's part, behind an interface so that
// the pool's decisions are tested without real processors.
#pragma once

#include <cstdint>
#include <memory>

namespace host {

class WakeCpus {
 public:
  using Thread = std::uintptr_t;  // a thread as this class names it
  static constexpr int ANY_CPU = -1;

  virtual ~WakeCpus() = default;

  // The processor the calling thread runs on; ANY_CPU when it cannot be told.
  virtual int current_cpu() = 0;
  // The calling thread, for wake_on() from it or from other threads while it lives.
  virtual Thread this_thread() = 0;
  // Makes `thread` run on `cpu` only, or, with ANY_CPU, on every processor the process was
  // allowed when this object was made. Called for the calling thread, or for a thread that
  // waits. A failure is ignored: it changes only where a thread runs.
  virtual void wake_on(Thread thread, int cpu) = 0;
};

// The system's, made on the thread whose allowed processors the workers get back; null where
// the pool leaves placement to the system.
std::shared_ptr<WakeCpus> system_wake_cpus();

}  // namespace host
