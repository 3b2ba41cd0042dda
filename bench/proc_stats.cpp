/*
 * Reads a process's memory, CPU time and context switches from the text files under /proc, and
 * turns two CPU samples into the use between them. sample_cpu() runs before and after the stretch
 * of interest, and cpu_between() subtracts the samples thread by thread. Processes and threads may
 * vanish while being read, so a missing file gives an empty result, a skipped thread or a zero.
 */
#include "proc_stats.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qb_bench {

namespace {

// The number after "<key>:" in a /proc status file, or nothing.
std::optional<std::int64_t> status_field(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // The key must start the line and end at the colon, so "voluntary_ctxt_switches" does not
    // match the "nonvoluntary_ctxt_switches" line.
    if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() &&
        line[key.size()] == ':') {
      // stoll skips the leading blanks and stops at the unit: "VmRSS:  5120 kB" gives 5120.
      return std::stoll(line.substr(key.size() + 1));
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Memory> read_memory(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  auto peak = status_field(path, "VmHWM");
  auto resident = status_field(path, "VmRSS");
  auto anonymous = status_field(path, "RssAnon");
  auto threads = status_field(path, "Threads");
  // A zombie's status file has no Vm lines, so it ends here too.
  if (!peak || !resident || !anonymous || !threads) return std::nullopt;
  return Memory{*peak, *resident, *anonymous, *threads};
}

CpuSample sample_cpu(pid_t pid) {
  CpuSample sample;
  const std::string base = "/proc/" + std::to_string(pid);
  {
    std::ifstream in(base + "/stat");
    std::string text;
    std::getline(in, text);
    // The command name is in parentheses and may hold spaces: count fields after the last ')'.
    auto close = text.rfind(')');
    if (close != std::string::npos) {
      // Skipping the parenthesis and the space makes the state, field 3, values[0], so field 14 is
      // values[11].
      std::istringstream fields(text.substr(close + 2));
      std::vector<std::string> values;
      std::string value;
      while (fields >> value)
        values.push_back(value);
      // Fields 14 and 15 of stat (utime, stime) are the 12th and 13th after the name.
      if (values.size() > 12)
        sample.process_ticks = std::stoll(values[11]) + std::stoll(values[12]);
    }
  }
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(base + "/task", error)) {
    const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    ThreadCounters counters;
    std::ifstream schedstat(entry.path() / "schedstat");
    if (!(schedstat >> counters.cpu_ns)) continue;
    const std::string status = (entry.path() / "status").string();
    counters.wakeups = status_field(status, "voluntary_ctxt_switches").value_or(0);
    counters.preempted = status_field(status, "nonvoluntary_ctxt_switches").value_or(0);
    sample.threads[tid] = counters;
  }
  return sample;
}

CpuUse cpu_between(const CpuSample& before, const CpuSample& after) {
  CpuUse use;
  std::int64_t cpu_ns = 0;
  for (const auto& [tid, now] : after.threads) {
    ThreadCounters then;
    // A thread missing from the first sample keeps zeros in `then`. With wakeups going from 10 to
    // 25 and preempted from 3 to 5, it adds 15 wakeups and 17 switches.
    if (auto it = before.threads.find(tid); it != before.threads.end()) then = it->second;
    cpu_ns += now.cpu_ns - then.cpu_ns;
    use.wakeups += now.wakeups - then.wakeups;
    use.switches += now.wakeups - then.wakeups + now.preempted - then.preempted;
  }
  for (const auto& entry : before.threads) {
    if (!after.threads.count(entry.first)) ++use.threads_ended;
  }
  use.cpu_ms = static_cast<double>(cpu_ns) / 1e6;
  // At 100 ticks a second, 7 ticks are 70 ms.
  use.process_cpu_ms = static_cast<double>(after.process_ticks - before.process_ticks) * 1000.0 /
                       static_cast<double>(sysconf(_SC_CLK_TCK));
  return use;
}

std::optional<std::int64_t> tcp_active_opens() {
  std::ifstream in("/proc/net/snmp");
  std::string names, values;
  // The file holds pairs of lines, names then values, so two are read at a time. Both start with
  // the protocol's label, which keeps the columns aligned.
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("Tcp:", 0) != 0) continue;
    std::istringstream name_fields(names), value_fields(values);
    std::string name, value;
    while (name_fields >> name && value_fields >> value) {
      if (name == "ActiveOpens") return std::stoll(value);
    }
  }
  return std::nullopt;
}

}  // namespace qb_bench
