// A log line as the writer thread takes it: formatted by the thread that logged it, so that the
// writer only writes. And the lines the writer makes itself (file headers, notes of its own),
// formatted the same way. A LogLine is plain data; a LineFormat is used by one thread at a time
// (the LogWriter's creator, then its writer thread).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <spdlog/common.h>
#include <spdlog/pattern_formatter.h>

namespace logging {

// The format of every line: time, level (coloured on a terminal), logger, message.
inline constexpr const char* LINE_PATTERN = "%Y-%m-%d %H:%M:%S.%e %^%-7l%$ %n: %v";

// Which of the outputs a line is for: notes about one output go to the other one.
enum class Outputs { both, console, file };

struct LogLine {
  std::string text;  // whole, with its end of line
  // The level's range in `text`, coloured on a terminal.
  std::size_t color_start = 0;
  std::size_t color_end = 0;
  spdlog::level::level_enum level = spdlog::level::info;
  Outputs to = Outputs::both;
};

class LineFormat {
 public:
  explicit LineFormat(std::string logger_name);

  LogLine line(spdlog::level::level_enum level, std::string_view message,
               Outputs to = Outputs::both);

 private:
  std::string logger_name_;
  spdlog::pattern_formatter formatter_;
};

}  // namespace logging
