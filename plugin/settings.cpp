#include "plugin/settings.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "logging/log_level.hpp"
#include "plugin/text.hpp"
#include "tables/ids.hpp"

namespace quellbox {
namespace {

// Seconds from a setting's text.
std::optional<double> seconds_from(const std::string& text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  while (first != last && *first == ' ')
    ++first;
  while (last != first && last[-1] == ' ')
    --last;
  // strtod, not std::from_chars: libstdc++'s floating-point from_chars sets the rounding mode,
  // which links libm into a program that otherwise needs nothing of it (and loading it costs
  // resident memory), and some libc++ versions (older macOS SDKs) have none. strtod reads the
  // same forms in the "C" locale, which the plugin never leaves, and more (a '+', leading white
  // space, hexadecimal), which are refused here as from_chars refuses them.
  const std::string number(first, last);
  if (number.empty() || number.front() == '+' ||
      std::isspace(static_cast<unsigned char>(number.front())) ||
      number.find_first_of("xX") != std::string::npos)
    return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double seconds = std::strtod(number.c_str(), &end);
  if (end != number.c_str() + number.size() || errno == ERANGE) return std::nullopt;
  return seconds;
}

// The value as a JSON string, quoted and escaped, for the log.
std::string quoted(const std::string& value) {
  return nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The text of `name` in `settings`, if it is there.
const std::string* find_text(const host::SettingValues& settings, std::string_view name) {
  const auto setting = settings.find(name);
  return setting == settings.end() ? nullptr : &setting->second;
}

}  // namespace

std::optional<std::chrono::duration<double>> reconnection_interval_setting(
    const host::SettingValues& settings, spdlog::logger& log) {
  const auto setting = settings.find(SETTING_RECONNECTION_INTERVAL);
  if (setting == settings.end()) return std::nullopt;
  const auto seconds = seconds_from(setting->second);
  if (!seconds || !std::isfinite(*seconds) || *seconds <= 0) {
    log.warn("Ignoring \"{}\" = {}: not a positive number of seconds",
             SETTING_RECONNECTION_INTERVAL, quoted(setting->second));
    return std::nullopt;
  }
  const std::chrono::duration<double> interval(*seconds);
  static_assert(limits::MAX_RECONNECTION_INTERVAL == std::chrono::hours(24), "the warning's words");
  if (interval > MAX_RECONNECTION_INTERVAL) {
    log.warn("\"{}\" = {} is more than a day; using one day", SETTING_RECONNECTION_INTERVAL,
             quoted(setting->second));
    return MAX_RECONNECTION_INTERVAL;
  }
  return interval;
}

std::optional<spdlog::level::level_enum> log_level_setting(const host::SettingValues& settings,
                                                           spdlog::logger& log) {
  const auto* text = find_text(settings, SETTING_LOG_LEVEL);
  if (text == nullptr) return std::nullopt;
  const auto level = logging::log_level_named(*text);
  if (!level) {
    log.warn("Ignoring \"{}\" = {}: not one of error, warning, info, debug", SETTING_LOG_LEVEL,
             quoted(*text));
  }
  return level;
}

std::optional<bool> notify_setting(const host::SettingValues& settings, spdlog::logger& log) {
  const auto* text = find_text(settings, SETTING_NOTIFY_UNREACHABLE);
  if (text == nullptr) return std::nullopt;
  const auto answer = to_lower(*text);
  if (answer == to_lower(NOTIFY_YES)) return true;
  if (answer == to_lower(NOTIFY_NO)) return false;
  log.warn("Ignoring \"{}\" = {}: neither {} nor {}", SETTING_NOTIFY_UNREACHABLE, quoted(*text),
           NOTIFY_YES, NOTIFY_NO);
  return std::nullopt;
}

}  // namespace quellbox
