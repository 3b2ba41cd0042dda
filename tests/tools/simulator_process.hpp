// A simulator run as a child process: its standard input on a pipe for the test to type
// commands into, its standard output the transcript, read line by line; its standard error
// stays the test's own.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace sim_test {

using testing_support::ChildProcess;

// Starts `program` with `args`; throws std::runtime_error when it cannot. A simulator still
// running at the end gets SIGTERM, then SIGKILL if it lingers.
inline std::unique_ptr<ChildProcess> start_simulator(const std::string& program,
                                                     const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  testing_support::StartOptions options;
  options.capture_errors = false;
  options.pipe_input = true;
  options.stop_grace = std::chrono::seconds(5);
  return std::make_unique<ChildProcess>(argv, options);
}

// The port of the "listening on HOST:PORT" line.
inline unsigned short listening_port(ChildProcess& sim) {
  const auto line = sim.first_line_with("listening on ", std::chrono::seconds(10));
  if (!line) throw std::runtime_error("the simulator printed no listening line:\n" + sim.output());
  return static_cast<unsigned short>(std::stoi(line->substr(line->rfind(':') + 1)));
}

}  // namespace sim_test
