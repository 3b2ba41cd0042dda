// The runs the benchmark makes of one subject (the plugin, or one of the relays) between two
// fakes, and what they found.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "peers.hpp"
#include "proc_stats.hpp"

namespace qb_bench {

struct Settings {
  int presses = 10'000;
  int press_rate = 1'000;  // per second
  int statuses = 2'000;
  int lists = 200;
  int list_names = 1'000;
  int starts = 20;
  int window_seconds = 10;          // each of the two CPU windows
  bool trace_memory = false;        // print memory and threads after every step
  bool only_paced_presses = false;  // the paced presses alone, for a profile of them
};

// Which figures a subject takes part in.
enum class Scope {
  every_figure,   // the plugin: also the idle and retry windows
  relay_figures,  // every latency, start and close
  paced_presses,  // the paced presses alone: one cost of the plugin's added to the baseline
};

// A program to start: the plugin, or this benchmark in one of its relay roles.
struct Subject {
  std::string label;
  std::string path;
  std::vector<std::string> arguments;
  Scope scope = Scope::every_figure;
};

// Latencies in nanoseconds, and how many were expected (the rest were lost).
struct Series {
  std::vector<std::int64_t> ns;
  std::int64_t expected = 0;
  std::int64_t span_ns = 0;  // first message sent → last one received
};

struct Results {
  Series press_paced, press_burst, status, list, start_to_pair, close_to_exit;
  std::optional<std::int64_t> close_to_exit_retrying;
  // The largest of VmHWM and VmRSS over readings after every step: VmHWM alone misses memory
  // handed back with madvise, which the kernel does not count towards it.
  std::optional<std::int64_t> peak_rss_kib;
  std::optional<std::int64_t> steady_rss_kib;  // after the idle window (the relay: at its close)
  std::optional<CpuUse> idle, retrying;
  CpuUse paced_presses_cpu;  // over all the paced presses: divided by their number, per press
  std::optional<std::int64_t> retry_connects;
  std::vector<std::string> failures;
};

struct World {
  FakeTouchPortal& touch_portal;
  FakeQuellBox& quellbox;
  std::string log_dir;
};

// A subject and the pair of fakes it runs between.
struct Entrant {
  World& world;
  Subject subject;
};

// The subjects run side by side, each between its own two fakes, and take turns at every
// figure so that a busy moment of the machine falls on all alike. The results, in the order
// of `entrants`.
std::vector<Results> measure(const std::vector<Entrant>& entrants, const Settings& settings);

}  // namespace qb_bench
