// The program's arguments about its log. Touch Portal passes none; they are for builders and
// tests:
//   --log-file PATH     the log file at PATH instead of QuellBox.log beside the program
//   --no-log-file       no log file, standard output only
//   --log-level LEVEL   error, warning, info or debug from the start
// Any thread.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <spdlog/common.h>

#include "logging/log_writer.hpp"

namespace logging {

struct LoggingArguments {
  LogFileChoice file;
  std::optional<spdlog::level::level_enum> level;
};

// `arguments` without the program's name, in UTF-8. An error is one line for a usage message.
std::variant<LoggingArguments, std::string> parse_logging_arguments(
    const std::vector<std::string>& arguments);

// What the usage message lists, one argument a line.
extern const char* const LOGGING_USAGE;

// The process's arguments without the program's name, in UTF-8. On Windows from the wide
// command line, so that a path outside the ANSI code page survives; elsewhere main's own.
std::vector<std::string> process_arguments(int argc, char** argv);

}  // namespace logging
