// tp-sim: a stand-in for Touch Portal, so that the plugin can be tried without it. It reads the
// plugin's entry.tp, listens where Touch Portal does, answers the pairing, prints what the
// plugin publishes and takes the user's presses, holds and setting changes on standard input.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "args.hpp"
#include "command_loop.hpp"
#include "entry_file.hpp"
#include "event_loop.hpp"
#include "line_server.hpp"
#include "text.hpp"
#include "touch_portal_sim.hpp"
#include "transcript.hpp"

namespace {

constexpr const char* USAGE = R"(usage: tp-sim [options]
  --entry PATH          the plugin's entry.tp (default: the generated one in the build tree)
  --host ADDRESS        address to listen on (default 127.0.0.1)
  --port N              port to listen on (default 12136; 0 picks a free one and prints it)
  --setting NAME=VALUE  a setting value for the pairing's info, instead of entry.tp's default
  --sdk-version N       sdkVersion in the info (default 10)
  --tp-version X.Y.Z    tpVersionString in the info (default 4.3.0)
  --raw                 also print every line on the wire (<< from the plugin, >> to it)
  --timestamps          prefix each transcript line with seconds since start
  --label TEXT          put TEXT in front of every transcript line (to merge transcripts)
  --strict              the first failed command stops tp-sim with exit status 1
  --no-stdin            read no commands; run until Ctrl-C or SIGTERM
  --echo / --no-echo    print each command before it runs (default: when input is not a terminal)
  --wait-timeout S      how long "wait" commands wait (default 10)
Commands on standard input, one per line: type "help".
)";

constexpr std::size_t MAX_LINE_BYTES = 1 << 20;

struct Options {
  std::string entry;
  std::string host = "127.0.0.1";
  unsigned short port = 12136;
  tp_sim::SimOptions sim;
  bool timestamps = false;
  std::string label;
  sims::LoopOptions loop;
};

// Where the build puts the generated entry.tp, relative to this executable, then the sources.
std::string default_entry_path() {
  std::vector<std::filesystem::path> candidates;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto dir = exe.parent_path();
    candidates.push_back(dir / "entry.tp");
    candidates.push_back(dir / "packaging" / "entry.tp");
  }
#ifdef QB_SOURCE_DIR
  candidates.push_back(std::filesystem::path(QB_SOURCE_DIR) / "packaging" / "entry.tp");
#endif
  for (const auto& path : candidates) {
    if (std::filesystem::is_regular_file(path, ec)) return path.string();
  }
  std::vector<std::string> names;
  for (const auto& path : candidates)
    names.push_back(path.string());
  throw sims::UsageError(fmt::format("no entry.tp found (looked at {}); give one with --entry PATH",
                                     sims::join(names, ", ")));
}

Options parse(int argc, char** argv) {
  Options o;
  o.loop.echo = ::isatty(0) == 0;
  sims::Args args(argc, argv);
  while (!args.done()) {
    if (args.flag("--help") || args.flag("-h")) {
      std::fputs(USAGE, stdout);
      std::exit(0);
    }
    if (auto v = args.value("--entry")) {
      o.entry = *v;
    } else if (auto host = args.value("--host")) {
      o.host = *host;
    } else if (auto port = args.value("--port")) {
      const auto p = sims::parse_port(*port);
      if (!p) throw sims::UsageError(fmt::format("--port {}: not a port number", *port));
      o.port = *p;
    } else if (auto setting = args.value("--setting")) {
      const auto eq = setting->find('=');
      if (eq == std::string::npos) throw sims::UsageError("--setting takes NAME=VALUE");
      o.sim.settings.emplace_back(setting->substr(0, eq), setting->substr(eq + 1));
    } else if (auto sdk = args.value("--sdk-version")) {
      try {
        o.sim.sdk_version = std::stoi(*sdk);
      } catch (const std::exception&) {
        throw sims::UsageError(fmt::format("--sdk-version {}: not a number", *sdk));
      }
    } else if (auto tp = args.value("--tp-version")) {
      o.sim.tp_version = *tp;
    } else if (auto label = args.value("--label")) {
      o.label = *label;
    } else if (auto t = args.value("--wait-timeout")) {
      const auto s = sims::parse_seconds(*t);
      if (!s) throw sims::UsageError(fmt::format("--wait-timeout {}: not a number of seconds", *t));
      o.loop.wait_timeout = sims::Seconds(*s);
    } else if (args.flag("--raw")) {
      o.sim.raw = true;
    } else if (args.flag("--timestamps")) {
      o.timestamps = true;
    } else if (args.flag("--strict")) {
      o.loop.strict = true;
    } else if (args.flag("--no-stdin")) {
      o.loop.read_stdin = false;
    } else if (args.flag("--echo")) {
      o.loop.echo = true;
    } else if (args.flag("--no-echo")) {
      o.loop.echo = false;
    } else {
      throw sims::UsageError(fmt::format("unknown option {}", args.current()));
    }
  }
  if (o.entry.empty()) o.entry = default_entry_path();
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = parse(argc, argv);
  } catch (const sims::UsageError& e) {
    std::fprintf(stderr, "tp-sim: %s\n%s", e.what(), USAGE);
    return 2;
  }

  try {
    sims::Transcript transcript(options.timestamps, options.label);
    sims::ChangeSignal signal;
    sims::EventLoop loop;
    auto entry = tp_sim::load_entry_file(options.entry);
    transcript.line(
        fmt::format("tp-sim: {}: plugin {}, version {}, {} actions, {} states, {} settings",
                    entry.path, sims::quote(entry.plugin_id), entry.version, entry.actions.size(),
                    entry.states.size(), entry.settings.size()));
    tp_sim::TouchPortalSim sim(std::move(entry), options.sim, transcript, signal, loop);
    tp_sim::LineServer server(loop, options.host, options.port, sim.callbacks(), MAX_LINE_BYTES);
    sim.attach(server);
    transcript.line(fmt::format("tp-sim: listening on {}:{}", options.host, server.port()));

    sims::CommandLoop commands(transcript, signal, options.loop);
    sim.add_commands(commands);
    int status = 0;
    commands.start([&](int s) {
      status = s;
      loop.stop();
    });
    loop.run();
    commands.stop();
    transcript.line("tp-sim: stopped");
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tp-sim: %s\n", e.what());
    return 2;
  }
}
