// What the two simulators' main() share: the options both take, the frame that turns a bad
// command line or a failure into exit status 2, and the session that runs the command loop on
// standard input against the network thread.
#pragma once

#include <cstddef>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "args.hpp"
#include "command_loop.hpp"
#include "event_loop.hpp"
#include "transcript.hpp"

namespace sims {

struct CommonOptions {
  std::string host = "127.0.0.1";
  unsigned short port = 0;  // each simulator starts from its product's port
  bool raw = false;
  bool timestamps = false;
  std::string label;
  LoopOptions loop;
};

// The usage lines of the options in CommonOptions from --timestamps on (each simulator words
// --host, --port and --raw itself), and the hint about commands; descriptions start at `column`.
std::string common_usage(std::string_view tool, std::size_t column);

// True, having taken it, when the current argument is one of the options in CommonOptions.
bool parse_common_option(Args& args, CommonOptions& options);

// Reads the whole command line. --help or -h prints `usage` and exits; `own` is offered each
// argument first and returns whether it took it; then parse_common_option; anything else is
// a UsageError. Commands are echoed by default when standard input is not a terminal.
void parse_command_line(int argc, char** argv, const std::string& usage, CommonOptions& options,
                        const std::function<bool(Args&)>& own);

// A simulator's main() around `parse` and `run`: a UsageError from `parse` is printed with the
// usage, any exception from `run` on its own, both as "NAME: what" with exit status 2.
template <class Parse, class Run>
int run_main(const char* name, const std::string& usage, Parse parse, Run run) {
  decltype(parse()) options;
  try {
    options = parse();
  } catch (const UsageError& e) {
    std::fprintf(stderr, "%s: %s\n%s", name, e.what(), usage.c_str());
    return 2;
  }
  try {
    return run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    return 2;
  }
}

// The transcript, the change signal and the network thread of one run: the simulator and its
// server are built on them, then serve() runs the whole.
class Session {
 public:
  Session(std::string tool, const CommonOptions& common);

  // Attaches `sim` to `server` and prints "NAME: listening on HOST:PORT", the line scripts
  // take the port from; then runs the commands on standard input (the simulator's own and the
  // built-in ones) and the event loop until either ends: quit, end of input, a failure under
  // --strict, a signal. Prints "NAME: stopped" and returns the exit status.
  template <class Sim, class Server>
  int serve(Sim& sim, Server& server) {
    sim.attach(server);
    listening(server.port());
    return run([&](CommandLoop& commands) { sim.add_commands(commands); });
  }

  Transcript transcript;
  ChangeSignal signal;
  EventLoop loop;

 private:
  void listening(unsigned short port);
  int run(const std::function<void(CommandLoop&)>& add_commands);

  std::string name_;
  std::string host_;
  LoopOptions loop_options_;
};

}  // namespace sims
