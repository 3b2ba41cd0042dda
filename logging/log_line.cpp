/*
 * Builds a complete line by running spdlog's pattern formatter over a record made on the spot.
 */
#include "logging/log_line.hpp"

#include <utility>

#include <spdlog/details/log_msg.h>

namespace logging {

LineFormat::LineFormat(std::string logger_name)
    : logger_name_(std::move(logger_name)), formatter_(LINE_PATTERN) {}

LogLine LineFormat::line(spdlog::level::level_enum level, std::string_view message, Outputs to) {
  const spdlog::details::log_msg msg(logger_name_, level, message);
  spdlog::memory_buf_t text;
  formatter_.format(msg, text);
  // format() sets the colour range on `msg`, so it is read only afterwards.
  return {std::string(text.data(), text.size()), msg.color_range_start, msg.color_range_end, level,
          to};
}

}  // namespace logging
