// The simulators' output: one line per event, written whole and flushed at once, so that a
// script reading the pipe sees each event when it happens and lines of two threads never mix.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string_view>

namespace sims {

class Transcript {
 public:
  explicit Transcript(bool timestamps, std::FILE* out = stdout);

  void line(std::string_view text);
  void warning(std::string_view text);
  void error(std::string_view text);

 private:
  std::mutex mutex_;
  std::FILE* out_;
  bool timestamps_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace sims
