// The simulators' output: one line per event, written whole and flushed at once, so that a
// script reading the pipe sees each event when it happens and lines of two threads never mix.
// A label in front of every line lets a script send several transcripts into one file opened
// for appending and still tell them apart, in the order the events happened.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace sims {

class Transcript {
 public:
  explicit Transcript(bool timestamps, std::string label = {}, std::FILE* out = stdout);

  void line(std::string_view text);
  void warning(std::string_view text);
  void error(std::string_view text);

 private:
  std::mutex mutex_;
  std::FILE* out_;
  bool timestamps_;
  std::string label_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace sims
