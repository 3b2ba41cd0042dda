// qb_bench: the end-to-end benchmark of build/quellbox-plugin. It starts the real binary
// between a fake Touch Portal (127.0.0.1:12136) and a fake QuellBox (ws://localhost:3492/),
// measures it, measures two relays doing the same hops (a minimal one, the baseline, and a
// threaded one parsing JSON) and the minimal relay's variants on the paced presses, and prints
// them side by side.
// It binds the product's own ports, so it runs only inside a private network namespace:
// scripts/bench.sh (make bench) provides one.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "measure.hpp"
#include "relay.hpp"

namespace {

using namespace qb_bench;

constexpr std::uint16_t TOUCH_PORTAL_PORT = 12136;
constexpr std::uint16_t QUELLBOX_PORT = 3492;
// The relays' pairs of fakes take the ports after the plugin's, one each.

// A relay the plugin is compared with: this benchmark in one of its relay roles.
struct RelayRole {
  const char* label;
  const char* mode;                  // --relay or --minimal-relay
  std::vector<std::string> options;  // after the two ports
  Scope scope;
};

// A fresh network namespace holds the loopback interface alone.
bool in_private_network_namespace() {
  std::ifstream in("/proc/net/dev");
  std::string line;
  int interfaces = 0;
  bool only_lo = true;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    ++interfaces;
    if (name != "lo") only_lo = false;
  }
  return interfaces == 1 && only_lo;
}

bool loopback_up() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP);
  if (fd >= 0) close(fd);
  return up;
}

// The machine's load average over the last minute: how busy it was besides the benchmark.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one.empty() ? "?" : one;
}

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown CPU";
}

// ---- formatting ----

std::string duration(std::int64_t ns) {
  char text[32];
  const double us = static_cast<double>(ns) / 1e3;
  if (us < 10) {
    std::snprintf(text, sizeof text, "%.1f µs", us);
  } else if (us < 1000) {
    std::snprintf(text, sizeof text, "%.0f µs", us);
  } else if (us < 10'000) {
    std::snprintf(text, sizeof text, "%.2f ms", us / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.1f ms", us / 1e3);
  }
  return text;
}

std::string ratio(double value) {
  char text[32];
  std::snprintf(text, sizeof text, value < 10 ? "%.2f×" : "%.0f×", value);
  return text;
}

std::string mib(std::int64_t kib) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f MiB", static_cast<double>(kib) / 1024.0);
  return text;
}

std::string grouped(std::int64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

struct Stats {
  std::int64_t p50 = 0, p99 = 0, max = 0;
};

std::optional<Stats> stats_of(const Series& series) {
  if (series.ns.empty()) return std::nullopt;
  std::vector<std::int64_t> sorted = series.ns;
  std::sort(sorted.begin(), sorted.end());
  auto at = [&](double q) {
    auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
  };
  return Stats{at(0.50), at(0.99), sorted.back()};
}

std::string lost_note(const Series& series) {
  const auto lost = series.expected - static_cast<std::int64_t>(series.ns.size());
  return lost > 0 ? " (" + grouped(lost) + " of " + grouped(series.expected) + " lost)" : "";
}

std::string three(const Series& series) {
  auto s = stats_of(series);
  if (!s) return "—" + lost_note(series);
  return duration(s->p50) + " / " + duration(s->p99) + " / " + duration(s->max) + lost_note(series);
}

std::string three_ratios(const Series& plugin, const Series& baseline) {
  auto p = stats_of(plugin);
  auto b = stats_of(baseline);
  if (!p || !b) return "—";
  auto r = [](std::int64_t x, std::int64_t y) {
    return static_cast<double>(x) / static_cast<double>(std::max<std::int64_t>(y, 1));
  };
  return ratio(r(p->p50, b->p50)) + " / " + ratio(r(p->p99, b->p99)) + " / " +
         ratio(r(p->max, b->max));
}

std::string cpu_cell(const std::optional<CpuUse>& use) {
  if (!use) return "—";
  char text[96];
  std::snprintf(text, sizeof text, "%.2f ms, %lld wake-ups", use->cpu_ms,
                static_cast<long long>(use->wakeups));
  return text;
}

class Table {
 public:
  void row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  void print(const std::vector<std::string>& header) const {
    std::vector<std::size_t> widths(header.size(), 0);
    auto width_of = [](const std::string& s) {
      std::size_t n = 0;  // code points, so that µ and × count once
      for (unsigned char c : s)
        n += (c & 0xc0) != 0x80;
      return n;
    };
    for (std::size_t i = 0; i < header.size(); ++i)
      widths[i] = width_of(header[i]);
    for (const auto& r : rows_) {
      for (std::size_t i = 0; i < r.size(); ++i)
        widths[i] = std::max(widths[i], width_of(r[i]));
    }
    auto line = [&](const std::vector<std::string>& cells) {
      std::string out = "|";
      for (std::size_t i = 0; i < widths.size(); ++i) {
        const std::string& cell = i < cells.size() ? cells[i] : std::string();
        out += " " + cell + std::string(widths[i] - width_of(cell), ' ') + " |";
      }
      std::puts(out.c_str());
    };
    line(header);
    std::string rule = "|";
    for (auto w : widths)
      rule += std::string(w + 2, '-') + "|";
    std::puts(rule.c_str());
    for (const auto& r : rows_)
      line(r);
  }

 private:
  std::vector<std::vector<std::string>> rows_;
};

const char* verdict(bool met) {
  return met ? "met" : "MISSED";
}

void report(const Results& plugin, const Results& baseline, const Results& reference,
            const Settings& settings) {
  Table table;
  const auto paced = stats_of(plugin.press_paced);
  const auto paced_base = stats_of(baseline.press_paced);
  std::string paced_verdict = "—";
  if (paced && paced_base) {
    const bool p50_met = paced->p50 <= 2 * paced_base->p50;
    const bool p99_met = paced->p99 < 1'000'000;
    paced_verdict = std::string("p50 ") + verdict(p50_met) + ", p99 " + verdict(p99_met);
  }
  const std::string presses = grouped(settings.presses);
  table.row({"press → frame, " + presses + " at " + grouped(settings.press_rate) + "/s",
             three(plugin.press_paced), three(baseline.press_paced),
             three_ratios(plugin.press_paced, baseline.press_paced), three(reference.press_paced),
             "p50 ≤ 2× baseline, p99 < 1 ms", paced_verdict});
  table.row({"press → frame, burst of " + presses, three(plugin.press_burst),
             three(baseline.press_burst), three_ratios(plugin.press_burst, baseline.press_burst),
             three(reference.press_burst), "", ""});
  auto span = [](const Series& series) {
    return series.span_ns > 0 ? duration(series.span_ns) : std::string("—");
  };
  std::string span_ratio = "—";
  if (plugin.press_burst.span_ns > 0 && baseline.press_burst.span_ns > 0) {
    span_ratio = ratio(static_cast<double>(plugin.press_burst.span_ns) /
                       static_cast<double>(baseline.press_burst.span_ns));
  }
  table.row({"burst of " + presses + ": first press → last frame", span(plugin.press_burst),
             span(baseline.press_burst), span_ratio, span(reference.press_burst), "", ""});
  auto per_press = [&](const Results& results) {
    const double n = static_cast<double>(std::max<std::int64_t>(results.press_paced.expected, 1));
    char text[64];
    std::snprintf(text, sizeof text, "%.1f µs, %.1f wake-ups",
                  results.paced_presses_cpu.cpu_ms * 1000.0 / n,
                  static_cast<double>(results.paced_presses_cpu.wakeups) / n);
    return std::string(text);
  };
  std::string per_press_ratio = "—";
  if (baseline.paced_presses_cpu.cpu_ms > 0) {
    per_press_ratio = ratio(plugin.paced_presses_cpu.cpu_ms / baseline.paced_presses_cpu.cpu_ms);
  }
  table.row({"CPU and wake-ups per paced press (all threads)", per_press(plugin),
             per_press(baseline), per_press_ratio, per_press(reference), "", ""});
  table.row({"update-status → 6 stateUpdates, " + grouped(settings.statuses) + " at " +
                 grouped(settings.press_rate) + "/s",
             three(plugin.status), three(baseline.status),
             three_ratios(plugin.status, baseline.status), three(reference.status), "", ""});
  table.row({"list of " + grouped(settings.list_names) + " names → choiceUpdate, " +
                 grouped(settings.lists) + " lists",
             three(plugin.list), three(baseline.list), three_ratios(plugin.list, baseline.list),
             three(reference.list), "", ""});

  const auto start = stats_of(plugin.start_to_pair);
  table.row({"start → pair, " + grouped(static_cast<std::int64_t>(plugin.start_to_pair.ns.size())) +
                 " starts",
             three(plugin.start_to_pair), three(baseline.start_to_pair),
             three_ratios(plugin.start_to_pair, baseline.start_to_pair),
             three(reference.start_to_pair), "< 20 ms (max)",
             start ? verdict(start->max < 20'000'000) : "—"});
  const auto exit = stats_of(plugin.close_to_exit);
  table.row({"closePlugin → exit, connected, " +
                 grouped(static_cast<std::int64_t>(plugin.close_to_exit.ns.size())) + " runs",
             three(plugin.close_to_exit), three(baseline.close_to_exit),
             three_ratios(plugin.close_to_exit, baseline.close_to_exit),
             three(reference.close_to_exit), "< 100 ms (max)",
             exit ? verdict(exit->max < 100'000'000) : "—"});
  table.row({"closePlugin → exit, while retrying",
             plugin.close_to_exit_retrying ? duration(*plugin.close_to_exit_retrying) : "—", "", "",
             "", "< 100 ms",
             plugin.close_to_exit_retrying ? verdict(*plugin.close_to_exit_retrying < 100'000'000)
                                           : "—"});

  auto memory = [](const std::optional<std::int64_t>& kib) {
    return kib ? mib(*kib) : std::string("—");
  };
  table.row({"peak RSS (VmHWM, VmRSS)", memory(plugin.peak_rss_kib), memory(baseline.peak_rss_kib),
             "", memory(reference.peak_rss_kib), "< 4 MiB",
             plugin.peak_rss_kib ? verdict(*plugin.peak_rss_kib < 4096) : "—"});
  table.row({"steady RSS (VmRSS), connected, idle", memory(plugin.steady_rss_kib),
             memory(baseline.steady_rss_kib), "", memory(reference.steady_rss_kib), "", ""});
  const std::string window = std::to_string(settings.window_seconds) + " s";
  table.row({"CPU over " + window + " idle, connected", cpu_cell(plugin.idle), "", "", "",
             "zero: no wake-up",
             plugin.idle ? verdict(plugin.idle->wakeups == 0 && plugin.idle->cpu_ms == 0.0) : "—"});
  std::string retry_cell = cpu_cell(plugin.retrying);
  if (plugin.retry_connects) retry_cell += ", " + grouped(*plugin.retry_connects) + " connects";
  std::string retry_verdict = "—";
  if (plugin.retrying && plugin.retry_connects) {
    // One attempt a second, on each of the two loopback addresses at most, and a handful of
    // wake-ups per attempt (the wait ending, the connect, its failure).
    const std::int64_t attempts = std::max<std::int64_t>(*plugin.retry_connects, 1);
    const bool met = *plugin.retry_connects <= 2 * (settings.window_seconds + 1) &&
                     plugin.retrying->wakeups <= 20 * attempts;
    retry_verdict = *plugin.retry_connects == 0 ? "no retry seen" : verdict(met);
  }
  table.row({"CPU over " + window + ", QuellBox down, retry every 1 s", retry_cell, "", "", "",
             "only the retries", retry_verdict});

  std::puts("");
  table.print({"figure", "plugin (p50 / p99 / max)", "baseline: minimal relay", "ratio to baseline",
               "threaded JSON relay", "target", "verdict"});
  std::puts(
      "\nLatencies run from one fake's write to the other fake's read, both stamped on the\n"
      "fakes' own threads. Both relays are this benchmark started as a process of its own\n"
      "between its own pair of fakes, taking turns with the plugin at every figure. The\n"
      "minimal relay, the baseline of the ratios, is one thread polling both sockets that\n"
      "finds what it needs in each line or frame by plain text search and writes the answer\n"
      "at once; the threaded JSON relay has one blocking thread per direction and parses and\n"
      "rebuilds every message with nlohmann::json.\n"
      "Wake-ups are voluntary context switches over all threads; CPU time is their schedstat.\n"
      "Peak RSS is the highest VmHWM or VmRSS read after each step.\n");
}

// The paced presses of every subject, each relay variant adding one of the plugin's costs.
void report_press_steps(const std::vector<Entrant>& entrants, const std::vector<Results>& results,
                        const Settings& settings) {
  Table table;
  const Results& baseline = results.front();
  for (std::size_t i = 0; i < entrants.size(); ++i) {
    const Results& r = results[i];
    const double n = static_cast<double>(std::max<std::int64_t>(r.press_paced.expected, 1));
    char cpu[64];
    std::snprintf(cpu, sizeof cpu, "%.1f µs, %.1f wake-ups",
                  r.paced_presses_cpu.cpu_ms * 1000.0 / n,
                  static_cast<double>(r.paced_presses_cpu.wakeups) / n);
    table.row({entrants[i].subject.label, three(r.press_paced),
               three_ratios(r.press_paced, baseline.press_paced), cpu});
  }
  std::printf("\npress → frame, %s at %s/s, step by step from the baseline:\n\n",
              grouped(settings.presses).c_str(), grouped(settings.press_rate).c_str());
  table.print({"subject", "p50 / p99 / max", "ratio to baseline", "CPU and wake-ups per press"});
  std::puts(
      "\nThe variants are the minimal relay with one cost of the plugin's added: each line read\n"
      "as JSON with nlohmann::json, or the press handed to one or two more threads (a mutex,\n"
      "a condition variable and a queue each) of which the last writes the frame.\n");
}

void print_failures(const char* who, const Results& results) {
  for (const auto& failure : results.failures)
    std::printf("%s: %s\n", who, failure.c_str());
}

// A tool that starts each subject and counts what it does into a file per subject.
enum class Counter { none, callgrind, strace };

// The subject started by the counter, which writes DIR/<label>: callgrind the instructions it
// ran, strace -c its system calls; counts, unlike times, repeat from run to run.
Subject counted_by(Counter counter, const Subject& subject, const std::string& dir) {
  std::string name = subject.label;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  const std::string file = dir + "/" + name;
  Subject wrapped = subject;
  if (counter == Counter::callgrind) {
    wrapped.path = "/usr/bin/valgrind";
    wrapped.arguments = {"--tool=callgrind", "--callgrind-out-file=" + file, subject.path};
  } else {
    wrapped.path = "/usr/bin/strace";
    wrapped.arguments = {"-f", "-c", "-o", file, subject.path};
  }
  wrapped.arguments.insert(wrapped.arguments.end(), subject.arguments.begin(),
                           subject.arguments.end());
  return wrapped;
}

// qb_bench --relay TP_PORT QB_PORT, or --minimal-relay TP_PORT QB_PORT [--hops N] [--parse-json]:
// a relay between the fakes listening on those ports, as the driver starts it.
int relay_role(const std::vector<std::string>& args) {
  const RelayPorts ports{static_cast<std::uint16_t>(std::atoi(args[1].c_str())),
                         static_cast<std::uint16_t>(std::atoi(args[2].c_str()))};
  if (args[0] == "--relay") return run_relay(ports);
  MinimalRelayCosts costs;
  for (std::size_t i = 3; i < args.size(); ++i) {
    if (args[i] == "--parse-json") {
      costs.parse_json = true;
    } else if (args[i] == "--hops" && i + 1 < args.size()) {
      costs.hops = std::atoi(args[++i].c_str());
    } else {
      return 2;
    }
  }
  return run_minimal_relay(ports, costs);
}

int usage() {
  std::fputs(
      "usage: qb_bench --plugin PATH [--quick] [--presses N] [--window-seconds N] [--starts N]\n"
      "                [--trace-memory] [--only-paced-presses]\n"
      "                [--callgrind DIR | --strace DIR]\n"
      "       (run it through scripts/bench.sh, which gives it a private network namespace)\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && (args[0] == "--relay" || args[0] == "--minimal-relay")) {
    return relay_role(args);
  }

  Settings settings;
  std::string plugin_path;
  Counter counter = Counter::none;
  std::string counts_dir;
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto value = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : std::string(); };
    if (args[i] == "--plugin") {
      plugin_path = value();
    } else if (args[i] == "--presses") {
      settings.presses = std::atoi(value().c_str());
    } else if (args[i] == "--window-seconds") {
      settings.window_seconds = std::atoi(value().c_str());
    } else if (args[i] == "--starts") {
      settings.starts = std::atoi(value().c_str());
    } else if (args[i] == "--trace-memory") {
      settings.trace_memory = true;
    } else if (args[i] == "--only-paced-presses") {
      settings.only_paced_presses = true;
    } else if (args[i] == "--callgrind" || args[i] == "--strace") {
      counter = args[i] == "--callgrind" ? Counter::callgrind : Counter::strace;
      counts_dir = value();
    } else if (args[i] == "--quick") {
      settings.presses = 2'000;
      settings.statuses = 500;
      settings.lists = 50;
      settings.starts = 5;
      settings.window_seconds = 3;
    } else {
      return usage();
    }
  }
  if (plugin_path.empty() || settings.presses <= 0 || settings.window_seconds <= 0) return usage();
  if (access(plugin_path.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "qb_bench: %s is not an executable (make build first)\n",
                 plugin_path.c_str());
    return 1;
  }
  if (!in_private_network_namespace()) {
    std::fputs(
        "qb_bench: not inside a private network namespace. It listens on the plugin's real\n"
        "ports (12136, 3492), so it runs only in one: use `make bench` or scripts/bench.sh.\n",
        stderr);
    return 1;
  }
  if (!loopback_up()) {
    std::fputs("qb_bench: the loopback interface is down here (ip link set lo up)\n", stderr);
    return 1;
  }

  char self[4096];
  const ssize_t self_length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (self_length <= 0) return 1;
  self[self_length] = '\0';

  char log_dir[] = "/tmp/qb_bench.XXXXXX";
  if (!mkdtemp(log_dir)) return 1;

  utsname machine{};
  uname(&machine);
  std::printf("QuellBox plugin end-to-end benchmark\n");
  std::printf("machine: %s, %u CPUs (nproc %ld), Linux %s\n", cpu_model().c_str(),
              std::thread::hardware_concurrency(), sysconf(_SC_NPROCESSORS_ONLN), machine.release);
  std::printf(
      "network: a private namespace, loopback only; Touch Portal 127.0.0.1:%u, "
      "QuellBox ws://localhost:%u/\n",
      TOUCH_PORTAL_PORT, QUELLBOX_PORT);
  std::printf("plugin: %s\n", plugin_path.c_str());
  std::printf("load average before the run: %s\n", load_average().c_str());
  std::fflush(stdout);

  // The baseline first, the threaded relay second, then the minimal relay's variants.
  const std::vector<RelayRole> roles{
      {"minimal relay", "--minimal-relay", {}, Scope::relay_figures},
      {"threaded JSON relay", "--relay", {}, Scope::relay_figures},
      {"minimal + JSON parse of each line",
       "--minimal-relay",
       {"--parse-json"},
       Scope::paced_presses},
      {"minimal + 1 thread hop", "--minimal-relay", {"--hops", "1"}, Scope::paced_presses},
      {"minimal + 2 thread hops", "--minimal-relay", {"--hops", "2"}, Scope::paced_presses},
  };
  std::vector<std::unique_ptr<FakeTouchPortal>> touch_portals;
  std::vector<std::unique_ptr<FakeQuellBox>> quellboxes;
  std::deque<World> worlds;
  for (std::uint16_t i = 0; i <= roles.size(); ++i) {
    touch_portals.push_back(std::make_unique<FakeTouchPortal>(TOUCH_PORTAL_PORT + i));
    quellboxes.push_back(std::make_unique<FakeQuellBox>(QUELLBOX_PORT + i));
    worlds.push_back({*touch_portals.back(), *quellboxes.back(), log_dir});
  }
  try {
    for (std::size_t i = 0; i < worlds.size(); ++i) {
      touch_portals[i]->start();
      quellboxes[i]->start();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qb_bench: %s\n", e.what());
    return 1;
  }
  std::vector<Entrant> entrants;
  for (std::uint16_t i = 0; i < roles.size(); ++i) {
    std::vector<std::string> arguments{roles[i].mode, std::to_string(TOUCH_PORTAL_PORT + i + 1),
                                       std::to_string(QUELLBOX_PORT + i + 1)};
    arguments.insert(arguments.end(), roles[i].options.begin(), roles[i].options.end());
    entrants.push_back({worlds[i + 1], Subject{roles[i].label, self, arguments, roles[i].scope}});
  }
  entrants.push_back({worlds[0], Subject{"plugin", plugin_path, {}, Scope::every_figure}});
  if (counter != Counter::none) {
    for (Entrant& entrant : entrants)
      entrant.subject = counted_by(counter, entrant.subject, counts_dir);
  }

  std::fputs("measuring (about a minute and a half)\n", stderr);
  const std::vector<Results> measured = measure(entrants, settings);
  const Results& plugin = measured.back();

  std::printf("load average after the run: %s\n", load_average().c_str());
  std::printf("fake QuellBox listened on:");
  for (const auto& address : quellboxes.front()->bound_addresses())
    std::printf(" %s", address.c_str());
  std::puts("");
  report(plugin, measured[0], measured[1], settings);
  report_press_steps(entrants, measured, settings);
  bool failed = false;
  for (std::size_t i = 0; i < entrants.size(); ++i) {
    print_failures(entrants[i].subject.label.c_str(), measured[i]);
    failed = failed || !measured[i].failures.empty();
  }
  if (!failed) {
    std::error_code ignored;
    std::filesystem::remove_all(log_dir, ignored);
    return 0;
  }
  return 1;
}
