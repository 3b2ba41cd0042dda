// What the log's tests share: a fresh folder for the files, their text, and a logger on a
// LogWriter's sink.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "logging/log_line.hpp"
#include "logging/log_writer.hpp"

namespace log_testing {

// A folder of its own for each test, removed after it.
class LogFolder {
 public:
  LogFolder() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            (std::string("qb-log-") + test->test_suite_name() + "-" + test->name() + "-" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~LogFolder() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const char* name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string text_of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

inline std::shared_ptr<spdlog::logger> logger_of(logging::LogWriter& writer,
                                                 const char* name = "test") {
  auto logger = std::make_shared<spdlog::logger>(name, writer.sink());
  logger->set_pattern(logging::LINE_PATTERN);
  writer.adopt(*logger);
  return logger;
}

inline logging::LogWriterOptions file_only(const std::filesystem::path& file) {
  logging::LogWriterOptions options;
  options.console = false;
  options.file = {logging::LogFileChoice::Where::at_path, file};
  options.logger_name = "tp.plugin.quellbox.touchportal";
  options.version = "QuellBox plugin 3.0.0";
  return options;
}

}  // namespace log_testing
