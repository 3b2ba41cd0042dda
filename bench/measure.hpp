// The runs the benchmark makes of each subject (the plugin, the minimal relay, optionally the
// relay's variants) between its own two fakes, and what they found.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "peers.hpp"
#include "proc_stats.hpp"
#include "process.hpp"

namespace qb_bench {

struct Settings {
  int isolated_presses = 200;  // one every ISOLATED_INTERVAL, in blocks after a quiet second
  int paced_presses = 10'000;  // at press_rate, in blocks of 1,000
  int press_rate = 1'000;      // per second
  int burst_presses = 5'000;   // written at once
  int bursts = 3;
  int loaded_presses = 100;  // isolated presses while `spinners` processes spin
  int spinners = 0;
  int statuses = 2'000;
  int lists = 200;
  int list_names = 1'000;
  int starts = 20;
  int window_seconds = 10;          // each of the idle and retry windows
  bool trace_memory = false;        // print memory and threads after every step
  bool only_paced_presses = false;  // the paced presses alone, for a profile of them
};

// Isolated presses: one every 50 ms, as a person presses, each block after a quiet second.
constexpr std::int64_t ISOLATED_INTERVAL_NS = 50'000'000;
constexpr std::int64_t QUIET_NS = 1'000'000'000;

// Which figures a subject takes part in.
enum class Scope {
  every_figure,   // the plugin: also the retry window
  relay_figures,  // the minimal relay: everything but the retry window
  paced_presses,  // a variant of the minimal relay: the paced presses alone
};

struct Subject {
  std::string label;
  Command command;
  Scope scope = Scope::every_figure;
};

// Latencies in nanoseconds, and how many were expected (the rest were lost).
struct Series {
  std::vector<std::int64_t> ns;
  std::int64_t expected = 0;
  std::vector<std::int64_t> spans_ns;  // per batch sent at once: first sent → last received
};

// A kind of press: its latencies, and what the subject's process (all its threads) spent over
// them, to be divided by `latency.expected`.
struct Presses {
  Series latency;
  CpuUse cost;
};

struct Results {
  Presses isolated, paced, burst, loaded;
  Series status, list, start_to_pair, close_to_exit;
  std::optional<std::int64_t> close_to_exit_retrying;
  // The largest of VmHWM and VmRSS over readings after every step: VmHWM alone misses memory
  // handed back with madvise, which the kernel does not count towards it.
  std::optional<std::int64_t> peak_rss_kib;
  std::optional<std::int64_t> steady_rss_kib;  // after the idle window
  std::optional<CpuUse> idle, retrying;
  std::optional<std::int64_t> retry_connects;
  std::vector<std::string> failures;
};

// A subject and the pair of fakes it runs between.
struct Entrant {
  FakeTouchPortal& touch_portal;
  FakeQuellBox& quellbox;
  Subject subject;
};

// The subjects run one after the other on `stage` (which serves every fake all the time), and
// take turns at every figure so that a busy moment of the machine falls on all alike. Their
// output goes to `log_dir`. The results, in the order of `entrants`.
std::vector<Results> measure(Stage& stage, const std::vector<Entrant>& entrants,
                             const Settings& settings, const std::string& log_dir);

}  // namespace qb_bench
