/*
 * Turns the process's arguments into log settings: process_arguments() drops the program's name,
 * and parse_logging_arguments() walks the rest once from left to right, stopping at the first
 * error with its message in place of the settings.
 */
#include "logging/command_line.hpp"

#include <fmt/format.h>

#include <cstddef>

#include "logging/log_level.hpp"
#include "logging/program_path.hpp"

#ifdef _WIN32
#include <windows.h>
// CommandLineToArgvW
#include <shellapi.h>
#endif

namespace logging {

const char* const LOGGING_USAGE =
    "  --log-file PATH     write the log to PATH instead of beside the program\n"
    "  --no-log-file       write no log file\n"
    "  --log-level LEVEL   error, warning, info or debug\n";

std::variant<LoggingArguments, std::string> parse_logging_arguments(
    const std::vector<std::string>& arguments) {
  LoggingArguments parsed;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const auto& argument = arguments[i];
    const bool takes_value = argument == "--log-file" || argument == "--log-level";
    // Guards the ++i below, which would otherwise read past the end. Whatever follows counts as
    // the value, even another option: "--log-file --no-log-file" names a file "--no-log-file".
    if (takes_value && i + 1 == arguments.size()) return fmt::format("{} needs a value", argument);
    if (argument == "--log-file") {
      parsed.file = {LogFileChoice::Where::at_path, path_from_utf8(arguments[++i])};
    } else if (argument == "--no-log-file") {
      // The last choice wins: "--log-file a --no-log-file" ends with no file.
      parsed.file = {LogFileChoice::Where::none, {}};
    } else if (argument == "--log-level") {
      parsed.level = log_level_named(arguments[++i]);
      if (!parsed.level) return fmt::format("unknown log level \"{}\"", arguments[i]);
    } else {
      return fmt::format("unknown argument \"{}\"", argument);
    }
  }
  return parsed;
}

#ifdef _WIN32
std::vector<std::string> process_arguments(int, char**) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  // Starts at 1 to skip the program's name; if the split failed, the list stays empty.
  for (int i = 1; wide != nullptr && i < count; ++i)
    arguments.push_back(path_to_utf8(std::filesystem::path(wide[i])));
  ::LocalFree(wide);
  return arguments;
}
#else
std::vector<std::string> process_arguments(int argc, char** argv) {
  // With argc 0 both ends are argv, so the list is empty.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}
#endif

}  // namespace logging
