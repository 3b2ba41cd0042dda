#include "plugin/settings.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "plugin/text.hpp"
#include "tables/ids.hpp"

namespace quellbox {
namespace {

// Longest wait between two connection attempts that the setting may ask for.
constexpr double MAX_RECONNECTION_SECONDS = 24 * 60 * 60;

// Seconds from a setting value: a number, or text holding one.
std::optional<double> seconds_from(const nlohmann::json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  const char* first = text.data();
  const char* last = text.data() + text.size();
  while (first != last && *first == ' ')
    ++first;
  while (last != first && last[-1] == ' ')
    --last;
  double seconds = 0;
#if defined(__cpp_lib_to_chars)
  const auto [end, error] = std::from_chars(first, last, seconds);
  if (error != std::errc() || end != last) return std::nullopt;
#else
  // A libc++ without floating-point from_chars (older macOS SDKs): strtod reads the same forms
  // in the "C" locale, which the plugin never leaves, and more (a '+', leading white space,
  // hexadecimal), which from_chars refuses and so is refused here too.
  const std::string number(first, last);
  if (number.empty() || number.front() == '+' ||
      std::isspace(static_cast<unsigned char>(number.front())) ||
      number.find_first_of("xX") != std::string::npos)
    return std::nullopt;
  char* end = nullptr;
  errno = 0;
  seconds = std::strtod(number.c_str(), &end);
  if (end != number.c_str() + number.size() || errno == ERANGE) return std::nullopt;
#endif
  return seconds;
}

}  // namespace

Settings::Settings(std::shared_ptr<spdlog::logger> log)
    : log_(std::move(log)), reconnection_seconds_(PLUGIN_WEBSOCKET_RECONNECTION) {}

std::optional<std::chrono::duration<double>> Settings::apply(const nlohmann::json& settings) {
  if (!settings.is_array()) {
    log_->warn("Ignoring settings that are not a list: {}", JsonText{settings});
    return std::nullopt;
  }
  std::map<std::string, nlohmann::json, std::less<>> folded;
  for (const auto& element : settings) {
    if (!element.is_object() || element.empty()) {
      log_->debug("Ignoring settings element without a member: {}", JsonText{element});
      continue;
    }
    folded.insert_or_assign(element.begin().key(), element.begin().value());
  }
  const auto interval = folded.find(SETTING_RECONNECTION_INTERVAL);
  if (interval == folded.end() || interval->second.is_null()) return std::nullopt;
  const auto seconds = seconds_from(interval->second);
  if (!seconds || !std::isfinite(*seconds) || *seconds <= 0) {
    log_->warn("Ignoring \"{}\" = {}: not a positive number of seconds",
               SETTING_RECONNECTION_INTERVAL, JsonText{interval->second});
    return std::nullopt;
  }
  if (*seconds > MAX_RECONNECTION_SECONDS) {
    log_->warn("\"{}\" = {} is more than a day; using one day", SETTING_RECONNECTION_INTERVAL,
               JsonText{interval->second});
  }
  const double applied = std::min(*seconds, MAX_RECONNECTION_SECONDS);
  if (reconnection_seconds_.exchange(applied) == applied) return std::nullopt;
  return std::chrono::duration<double>(applied);
}

std::chrono::duration<double> Settings::reconnection_interval() const {
  return std::chrono::duration<double>(reconnection_seconds_.load());
}

}  // namespace quellbox
