#include "logging/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "logging/program_path.hpp"

namespace {

using logging::LogFileChoice;
using Where = LogFileChoice::Where;

struct Accepted {
  std::vector<std::string> arguments;
  Where where;
  std::string path;
  std::optional<spdlog::level::level_enum> level;
};

TEST(LoggingArguments, ReadsTheLogsChoices) {
  const Accepted cases[] = {
      {{}, Where::beside_program, "", std::nullopt},
      {{"--no-log-file"}, Where::none, "", std::nullopt},
      {{"--log-file", "/tmp/a b/Q.log"}, Where::at_path, "/tmp/a b/Q.log", std::nullopt},
      {{"--log-file",
        "Jos\xC3\xA9 Mar\xC3\xAD"
        "a/QuellBox.log"},
       Where::at_path,
       "Jos\xC3\xA9 Mar\xC3\xAD"
       "a/QuellBox.log",
       std::nullopt},
      {{"--log-level", "DEBUG"}, Where::beside_program, "", spdlog::level::debug},
      {{"--log-level", "warning", "--no-log-file"}, Where::none, "", spdlog::level::warn},
      // The last choice of the file counts.
      {{"--no-log-file", "--log-file", "x.log"}, Where::at_path, "x.log", std::nullopt},
  };
  for (const auto& expected : cases) {
    const auto parsed = logging::parse_logging_arguments(expected.arguments);
    ASSERT_TRUE(std::holds_alternative<logging::LoggingArguments>(parsed))
        << std::get<std::string>(parsed);
    const auto& arguments = std::get<logging::LoggingArguments>(parsed);
    EXPECT_EQ(arguments.file.where, expected.where);
    EXPECT_EQ(logging::path_to_utf8(arguments.file.path), expected.path);
    EXPECT_EQ(arguments.level, expected.level);
  }
}

TEST(LoggingArguments, SaysWhatIsWrong) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--log-file"}, "--log-file needs a value"},
      {{"--log-level"}, "--log-level needs a value"},
      {{"--log-level", "verbose"}, "unknown log level \"verbose\""},
      {{"--verbose"}, "unknown argument \"--verbose\""},
      {{"--no-log-file", "extra"}, "unknown argument \"extra\""},
  };
  for (const auto& [arguments, error] : cases) {
    const auto parsed = logging::parse_logging_arguments(arguments);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << error;
    EXPECT_EQ(std::get<std::string>(parsed), error);
  }
}

}  // namespace
