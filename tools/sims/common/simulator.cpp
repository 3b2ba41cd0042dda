/*
 * Fills CommonOptions from the command line and runs a session on two threads: the caller's runs
 * the event loop, the CommandLoop's own runs the commands. Either side can end the run, and
 * Session::run() brings both to a halt before it returns the status.
 */
#include "simulator.hpp"

#include <unistd.h>

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "text.hpp"

namespace sims {

std::string common_usage(std::string_view tool, std::size_t column) {
  const std::pair<std::string_view, std::string> lines[] = {
      {"--timestamps", "prefix each transcript line with seconds since start"},
      {"--label TEXT", "put TEXT in front of every transcript line (to merge transcripts)"},
      {"--strict", fmt::format("the first failed command stops {} with exit status 1", tool)},
      {"--no-stdin", "read no commands; run until Ctrl-C or SIGTERM"},
      {"--echo / --no-echo",
       "print each command before it runs (default: when input is not a terminal)"},
      {"--wait-timeout S", "how long \"wait\" commands wait (default 10)"},
  };
  std::string text;
  // Two blanks precede each option, hence column - 2: with column 22 the option is padded to 20.
  // The column must be at least 2, as the subtraction is unsigned.
  for (const auto& [option, description] : lines)
    text += fmt::format("  {:<{}}{}\n", option, column - 2, description);
  return text + "Commands on standard input, one per line: type \"help\".\n";
}

bool parse_common_option(Args& args, CommonOptions& options) {
  if (auto host = args.value("--host")) {
    options.host = *host;
  } else if (auto port = args.value("--port")) {
    const auto p = parse_port(*port);
    if (!p) throw UsageError(fmt::format("--port {}: not a port number", *port));
    options.port = *p;
  } else if (auto label = args.value("--label")) {
    options.label = *label;
  } else if (auto t = args.value("--wait-timeout")) {
    const auto s = parse_seconds(*t);
    if (!s) throw UsageError(fmt::format("--wait-timeout {}: not a number of seconds", *t));
    options.loop.wait_timeout = Seconds(*s);
  } else if (args.flag("--raw")) {
    options.raw = true;
  } else if (args.flag("--timestamps")) {
    options.timestamps = true;
  } else if (args.flag("--strict")) {
    options.loop.strict = true;
  } else if (args.flag("--no-stdin")) {
    options.loop.read_stdin = false;
  } else if (args.flag("--echo")) {
    options.loop.echo = true;
  } else if (args.flag("--no-echo")) {
    options.loop.echo = false;
  } else {
    // Nothing was consumed here, so the caller can still name the argument with args.current().
    return false;
  }
  return true;
}

void parse_command_line(int argc, char** argv, const std::string& usage, CommonOptions& options,
                        const std::function<bool(Args&)>& own) {
  // Set before the arguments are read, so that --echo and --no-echo override it.
  options.loop.echo = ::isatty(0) == 0;
  Args args(argc, argv);
  while (!args.done()) {
    if (args.flag("--help") || args.flag("-h")) {
      std::fputs(usage.c_str(), stdout);
      std::exit(0);
    }
    // `own` must leave args where it is when it returns false, since the same argument is then
    // tried as a common option.
    if (!own(args) && !parse_common_option(args, options)) {
      throw UsageError(fmt::format("unknown option {}", args.current()));
    }
  }
}

Session::Session(std::string tool, const CommonOptions& common)
    : transcript(common.timestamps, common.label),
      name_(std::move(tool)),
      host_(common.host),
      loop_options_(common.loop) {}

void Session::listening(unsigned short port) {
  transcript.line(fmt::format("{}: listening on {}:{}", name_, host_, port));
}

int Session::run(const std::function<void(CommandLoop&)>& add_commands) {
  CommandLoop commands(transcript, signal, loop_options_);
  add_commands(commands);
  int status = 0;
  // Runs on the command thread. The status is written before the event loop is stopped; if that
  // happens before run() below is entered, run() returns at once, because a stopped io_context
  // stays stopped.
  commands.start([&](int s) {
    status = s;
    loop.stop();
  });
  loop.run();
  // After a signal this interrupts the commands, and the status is normally still 0. The join also
  // guarantees that the callback is done with the local `status` before it is read and goes out of
  // scope.
  commands.stop();
  transcript.line(fmt::format("{}: stopped", name_));
  return status;
}

}  // namespace sims
