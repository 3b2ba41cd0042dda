// qb_bench: the end-to-end benchmark of build/quellbox-plugin (or any plugin binary given with
// --plugin). It starts the binary between a fake Touch Portal (127.0.0.1:12136) and a fake
// QuellBox (ws://localhost:3492/), measures it and the minimal relay doing the same hops in
// the same run, taking turns, and prints them side by side; --variants adds the relay's
// variants and the threaded JSON relay on the paced presses.
// It binds the product's own ports, so it runs only inside a private network namespace:
// scripts/bench.sh (make bench) provides one.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "measure.hpp"
#include "relay.hpp"
#include "report.hpp"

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

// The machine's CPU time so far (the first line of /proc/stat, in clock ticks): all of it, and
// the part the hypervisor gave to others while this machine wanted to run (steal).
struct MachineTicks {
  std::int64_t total = 0, idle = 0, steal = 0;
};

MachineTicks machine_ticks() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  std::int64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0,
               steal = 0;
  in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  return {user + nice + system + idle + iowait + irq + softirq + steal, idle + iowait, steal};
}

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown CPU";
}

// A tool that starts each subject and counts what it does into a file per subject.
enum class Counter { none, callgrind, strace };

// The subject started by the counter, which writes DIR/<label>: callgrind the instructions it
// ran, strace -c its system calls; counts, unlike times, repeat from run to run.
Command counted_by(Counter counter, const Subject& subject, const std::string& dir) {
  std::string name = subject.label;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  const std::string file = dir + "/" + name;
  Command wrapped;
  if (counter == Counter::callgrind) {
    wrapped.path = "/usr/bin/valgrind";
    wrapped.arguments = {"--tool=callgrind", "--callgrind-out-file=" + file, subject.command.path};
  } else {
    wrapped.path = "/usr/bin/strace";
    wrapped.arguments = {"-f", "-c", "-o", file, subject.command.path};
  }
  wrapped.arguments.insert(wrapped.arguments.end(), subject.command.arguments.begin(),
                           subject.command.arguments.end());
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
      "usage: qb_bench --plugin PATH [--quick] [--variants] [--presses N] [--window-seconds N]\n"
      "                [--starts N] [--trace-memory] [--only-paced-presses]\n"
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
  settings.spinners = std::max(usable_cpus() - 1, 0);
  std::string plugin_path;
  bool variants = false;
  Counter counter = Counter::none;
  std::string counts_dir;
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto value = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : std::string(); };
    if (args[i] == "--plugin") {
      plugin_path = value();
    } else if (args[i] == "--presses") {
      settings.paced_presses = std::atoi(value().c_str());
    } else if (args[i] == "--window-seconds") {
      settings.window_seconds = std::atoi(value().c_str());
    } else if (args[i] == "--starts") {
      settings.starts = std::atoi(value().c_str());
    } else if (args[i] == "--trace-memory") {
      settings.trace_memory = true;
    } else if (args[i] == "--variants") {
      variants = true;
    } else if (args[i] == "--only-paced-presses") {
      settings.only_paced_presses = true;
    } else if (args[i] == "--callgrind" || args[i] == "--strace") {
      counter = args[i] == "--callgrind" ? Counter::callgrind : Counter::strace;
      counts_dir = value();
    } else if (args[i] == "--quick") {
      settings.isolated_presses = 50;
      settings.paced_presses = 2'000;
      settings.burst_presses = 2'000;
      settings.bursts = 2;
      settings.loaded_presses = 50;
      settings.statuses = 500;
      settings.lists = 50;
      settings.starts = 5;
      settings.window_seconds = 3;
    } else {
      return usage();
    }
  }
  if (plugin_path.empty() || settings.paced_presses <= 0 || settings.window_seconds <= 0) {
    return usage();
  }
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
  // The loop's timeouts pace the presses: without slack they end when asked.
  prctl(PR_SET_TIMERSLACK, 1UL);

  utsname machine{};
  uname(&machine);
  std::printf("QuellBox plugin end-to-end benchmark\n");
  std::printf("machine: %s, %d usable CPUs (nproc %ld), Linux %s\n", cpu_model().c_str(),
              usable_cpus(), sysconf(_SC_NPROCESSORS_ONLN), machine.release);
  std::printf(
      "network: a private namespace, loopback only; Touch Portal 127.0.0.1:%u, "
      "QuellBox ws://localhost:%u/\n",
      TOUCH_PORTAL_PORT, QUELLBOX_PORT);
  std::printf("plugin: %s\n", plugin_path.c_str());
  std::printf("load average before the run: %s\n", load_average().c_str());
  std::fflush(stdout);

  // The minimal relay first, the variants (if asked for) next, the plugin last.
  std::vector<RelayRole> roles{{"minimal relay", "--minimal-relay", {}, Scope::relay_figures}};
  if (variants) {
    roles.push_back({"threaded JSON relay", "--relay", {}, Scope::paced_presses});
    roles.push_back({"minimal + JSON parse of each line",
                     "--minimal-relay",
                     {"--parse-json"},
                     Scope::paced_presses});
    roles.push_back(
        {"minimal + 1 thread hop", "--minimal-relay", {"--hops", "1"}, Scope::paced_presses});
    roles.push_back(
        {"minimal + 2 thread hops", "--minimal-relay", {"--hops", "2"}, Scope::paced_presses});
  }
  std::vector<Subject> subjects;
  for (std::uint16_t i = 0; i < roles.size(); ++i) {
    std::vector<std::string> arguments{roles[i].mode, std::to_string(TOUCH_PORTAL_PORT + i + 1),
                                       std::to_string(QUELLBOX_PORT + i + 1)};
    arguments.insert(arguments.end(), roles[i].options.begin(), roles[i].options.end());
    subjects.push_back({roles[i].label, Command{self, arguments}, roles[i].scope});
  }
  // A log file of this run's own, as a user's plugin keeps one (a binary from before the log
  // file reads no arguments).
  subjects.push_back({"plugin",
                      Command{plugin_path, {"--log-file", std::string(log_dir) + "/QuellBox.log"}},
                      Scope::every_figure});

  // The plugin's fakes on its own ports, each relay's on the ports after them.
  Stage stage;
  std::deque<FakeTouchPortal> touch_portals;
  std::deque<FakeQuellBox> quellboxes;
  std::vector<Entrant> entrants;
  try {
    for (std::size_t i = 0; i < subjects.size(); ++i) {
      const auto offset = static_cast<std::uint16_t>(i + 1 == subjects.size() ? 0 : i + 1);
      touch_portals.emplace_back(TOUCH_PORTAL_PORT + offset);
      quellboxes.emplace_back(QUELLBOX_PORT + offset);
      touch_portals.back().listen();
      quellboxes.back().listen();
      stage.add(touch_portals.back());
      stage.add(quellboxes.back());
      Subject subject = subjects[i];
      if (counter != Counter::none) subject.command = counted_by(counter, subject, counts_dir);
      entrants.push_back({touch_portals.back(), quellboxes.back(), subject});
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qb_bench: %s\n", e.what());
    return 1;
  }

  std::fputs("measuring (about a minute and a half)\n", stderr);
  const MachineTicks before = machine_ticks();
  const std::vector<Results> measured = measure(stage, entrants, settings, log_dir);

  const MachineTicks after = machine_ticks();
  const double ticks = static_cast<double>(std::max<std::int64_t>(after.total - before.total, 1));
  std::printf(
      "load average after the run: %s; over the run the machine's CPUs were %.0f%% busy (this "
      "benchmark and its spinners included), %.1f%% stolen by the hypervisor\n",
      load_average().c_str(), 100.0 * (1.0 - static_cast<double>(after.idle - before.idle) / ticks),
      100.0 * static_cast<double>(after.steal - before.steal) / ticks);
  std::printf("fake QuellBox listened on:");
  for (const auto& address : quellboxes.back().bound_addresses())
    std::printf(" %s", address.c_str());
  std::puts("");
  report(subjects, measured, settings);
  bool failed = false;
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    for (const auto& failure : measured[i].failures)
      std::printf("%s: %s\n", subjects[i].label.c_str(), failure.c_str());
    failed = failed || !measured[i].failures.empty();
  }
  if (!failed) {
    std::error_code ignored;
    std::filesystem::remove_all(log_dir, ignored);
    return 0;
  }
  return 1;
}
