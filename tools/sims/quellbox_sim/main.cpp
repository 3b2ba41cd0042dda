// quellbox-sim: a stand-in for QuellBox, so that the plugin can be tried without it. It serves
// QuellBox's WebSocket endpoint, keeps a meeting's status and a list of custom actions, applies
// and prints every command it receives, and takes commands on standard input to change the
// meeting or to break the connection.
#include <unistd.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "args.hpp"
#include "command_loop.hpp"
#include "event_loop.hpp"
#include "quellbox_sim.hpp"
#include "text.hpp"
#include "transcript.hpp"
#include "ws_server.hpp"

namespace {

constexpr const char* USAGE = R"(usage: quellbox-sim [options]
  --host ADDRESS          address to listen on (default 127.0.0.1)
  --port N                port to listen on (default 3492; 0 picks a free one and prints it)
  --status FIELD=VALUE    initial status (default mute=inactive call=active video=inactive
                          record=inactive share=inactive control=teams)
  --custom-actions A,B,C  the custom actions (default: the catalog's custom names; "" for none)
  --raw                   also print every frame on the wire (<< from clients, >> to them)
  --timestamps            prefix each transcript line with seconds since start
  --label TEXT            put TEXT in front of every transcript line (to merge transcripts)
  --strict                the first failed command stops quellbox-sim with exit status 1
  --no-stdin              read no commands; run until Ctrl-C or SIGTERM
  --echo / --no-echo      print each command before it runs (default: when input is not a terminal)
  --wait-timeout S        how long "wait" commands wait (default 10)
Commands on standard input, one per line: type "help".
)";

constexpr std::size_t MAX_MESSAGE_BYTES = 1 << 20;

struct Options {
  std::string host = "127.0.0.1";
  unsigned short port = 3492;
  quellbox_sim::SimOptions sim;
  bool timestamps = false;
  std::string label;
  sims::LoopOptions loop;
};

std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    const auto comma = text.find(',', start);
    auto name = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!name.empty()) names.push_back(std::move(name));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return names;
}

Options parse(int argc, char** argv) {
  Options o;
  o.loop.echo = ::isatty(0) == 0;
  o.sim.custom_actions = quellbox_sim::default_custom_actions();
  sims::Args args(argc, argv);
  while (!args.done()) {
    if (args.flag("--help") || args.flag("-h")) {
      std::fputs(USAGE, stdout);
      std::exit(0);
    }
    if (auto host = args.value("--host")) {
      o.host = *host;
    } else if (auto port = args.value("--port")) {
      const auto p = sims::parse_port(*port);
      if (!p) throw sims::UsageError(fmt::format("--port {}: not a port number", *port));
      o.port = *p;
    } else if (auto status = args.value("--status")) {
      const auto eq = status->find('=');
      if (eq == std::string::npos) throw sims::UsageError("--status takes FIELD=VALUE");
      o.sim.status.emplace_back(status->substr(0, eq), status->substr(eq + 1));
    } else if (auto names = args.value("--custom-actions")) {
      o.sim.custom_actions = split_commas(*names);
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
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = parse(argc, argv);
  } catch (const sims::UsageError& e) {
    std::fprintf(stderr, "quellbox-sim: %s\n%s", e.what(), USAGE);
    return 2;
  }

  try {
    sims::Transcript transcript(options.timestamps, options.label);
    sims::ChangeSignal signal;
    sims::EventLoop loop;
    quellbox_sim::QuellBoxSim sim(options.sim, transcript, signal);
    quellbox_sim::WsServer server(loop, options.host, options.port, sim.callbacks(),
                                  MAX_MESSAGE_BYTES);
    sim.attach(server);
    transcript.line(fmt::format("quellbox-sim: listening on {}:{}", options.host, server.port()));

    sims::CommandLoop commands(transcript, signal, options.loop);
    sim.add_commands(commands);
    int status = 0;
    commands.start([&](int s) {
      status = s;
      loop.stop();
    });
    loop.run();
    commands.stop();
    transcript.line("quellbox-sim: stopped");
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quellbox-sim: %s\n", e.what());
    return 2;
  }
}
