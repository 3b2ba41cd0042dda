// The settings the plugin reads from what Touch Portal sends: "Reconnection interval in seconds",
// "Log level" and "Notify when QuellBox is unreachable". Pure readings: a setting that is
// missing reads as nothing, one that is not understood as nothing with a warning, and the
// plugin keeps what is in force. Any thread.
#pragma once

#include <chrono>
#include <optional>

#include <spdlog/common.h>
#include <spdlog/fwd.h>

#include "host/tp_events.hpp"
#include "tables/limits.hpp"

namespace quellbox {

// Longest wait between two connection attempts that the setting may ask for.
inline constexpr std::chrono::duration<double> MAX_RECONNECTION_INTERVAL =
    limits::MAX_RECONNECTION_INTERVAL;

// The reconnection interval `settings` ask for: a positive number of seconds, as text ("2.5");
// one above MAX_RECONNECTION_INTERVAL is taken as that, with a warning. Nothing when the setting
// is missing, or, with a warning, when it is not a positive number of seconds.
std::optional<std::chrono::duration<double>> reconnection_interval_setting(
    const host::SettingValues& settings, spdlog::logger& log);

// The log level "Log level" asks for: "error", "warning" (or "warn"), "info" or "debug", in any
// letter case.
std::optional<spdlog::level::level_enum> log_level_setting(const host::SettingValues& settings,
                                                           spdlog::logger& log);

// Whether "Notify when QuellBox is unreachable" asks for the notification: "Yes" or "No", in
// any letter case.
std::optional<bool> notify_setting(const host::SettingValues& settings, spdlog::logger& log);

}  // namespace quellbox
