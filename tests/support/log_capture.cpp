/*
 * Turns each log record into one "level|text" line, kept under the sink's mutex, and answers the
 * tests by comparing whole lines. Waiting is polling: each look takes the lock briefly, so logging
 * can go on in between.
 */
#include "log_capture.hpp"

#include <algorithm>
#include <thread>

namespace testing_support {

std::vector<std::string> LogCapture::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool LogCapture::contains(std::string_view record) {
  return count(record) > 0;
}

std::size_t LogCapture::count(std::string_view record) {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), record));
}

bool LogCapture::wait_for(std::string_view record, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!contains(record)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The base sink holds mutex_ while it calls this, so locking it here would deadlock.
void LogCapture::sink_it_(const spdlog::details::log_msg& msg) {
  std::string line(spdlog::level::to_string_view(msg.level).data(),
                   spdlog::level::to_string_view(msg.level).size());
  line += '|';
  line.append(msg.payload.data(), msg.payload.size());
  lines_.push_back(std::move(line));
}

}  // namespace testing_support
