// What /proc says about a running process: memory, CPU time and how often its threads woke.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>

namespace qb_bench {

struct Memory {
  std::int64_t peak_kib = 0;       // VmHWM
  std::int64_t resident_kib = 0;   // VmRSS
  std::int64_t anonymous_kib = 0;  // RssAnon: the heap, stacks and other private memory
  std::int64_t threads = 0;
};
std::optional<Memory> read_memory(pid_t pid);

struct ThreadCounters {
  std::int64_t cpu_ns = 0;     // time on a CPU (schedstat)
  std::int64_t wakeups = 0;    // voluntary context switches: the thread slept and was woken
  std::int64_t preempted = 0;  // involuntary context switches: another task took its CPU
};

struct CpuSample {
  std::int64_t process_ticks = 0;  // utime + stime of /proc/<pid>/stat, in clock ticks
  std::map<pid_t, ThreadCounters> threads;
};
CpuSample sample_cpu(pid_t pid);

struct CpuUse {
  double cpu_ms = 0;          // from the threads' schedstat: nanosecond resolution
  double process_cpu_ms = 0;  // from utime + stime: clock-tick resolution, counts ended threads
  std::int64_t wakeups = 0;
  std::int64_t switches = 0;  // context switches, voluntary and involuntary
  // Threads that ended in between: /proc keeps no counts of theirs, so the figures above miss
  // what they did since the first sample (process_cpu_ms has their CPU time).
  std::int64_t threads_ended = 0;
};
// What happened between two samples; a thread that appeared in between counts whole.
CpuUse cpu_between(const CpuSample& before, const CpuSample& after);

// TCP connections this network namespace has opened or tried to (ActiveOpens of
// /proc/net/snmp): in the benchmark's private namespace, the plugin's connection attempts.
std::optional<std::int64_t> tcp_active_opens();

}  // namespace qb_bench
