// The plugin's one setting that it reads, "Reconnection interval in seconds", and how Touch
// Portal's settings lists are read into it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include <spdlog/fwd.h>
#include <nlohmann/json_fwd.hpp>

namespace quellbox {

class Settings {
 public:
  explicit Settings(std::shared_ptr<spdlog::logger> log);

  // Applies a settings list ([{"name": value}, ...], a later element replacing an earlier one
  // of the same name). A value that is not a positive number of seconds is logged and leaves
  // the interval as it was; one above a day is taken as a day. Other settings are ignored.
  // Returns the interval when the list changed it.
  std::optional<std::chrono::duration<double>> apply(const nlohmann::json& settings);

  // PLUGIN_WEBSOCKET_RECONNECTION until a setting says otherwise.
  std::chrono::duration<double> reconnection_interval() const;

 private:
  std::shared_ptr<spdlog::logger> log_;
  std::atomic<double> reconnection_seconds_;  // written by handler threads, read by the link's
};

}  // namespace quellbox
