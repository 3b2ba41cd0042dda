// A spdlog sink that keeps every formatted record ("level|text") so tests can assert the
// exact log lines.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

namespace testing_support {

class LogCapture : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Records "level|message", e.g. "info|QuellBox websocket opened".
  std::vector<std::string> lines();
  bool contains(std::string_view record);
  // Waits until a record equal to `record` has been logged; false on timeout.
  bool wait_for(std::string_view record,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::size_t count(std::string_view record);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

}  // namespace testing_support
