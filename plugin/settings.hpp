// The one setting the plugin reads, "Reconnection interval in seconds", from the settings Touch
// Portal sends. A pure reading: QuellBoxLink holds the interval in force.
#pragma once

#include <chrono>
#include <optional>

#include <spdlog/fwd.h>

#include "host/tp_events.hpp"

namespace quellbox {

// Longest wait between two connection attempts that the setting may ask for.
inline constexpr std::chrono::duration<double> MAX_RECONNECTION_INTERVAL{24 * 60 * 60};

// The reconnection interval `settings` ask for: a positive number of seconds, as text ("2.5");
// one above MAX_RECONNECTION_INTERVAL is taken as that, with a warning. Nothing when the setting
// is missing, or, with a warning, when it is not a positive number of seconds.
std::optional<std::chrono::duration<double>> reconnection_interval_setting(
    const host::SettingValues& settings, spdlog::logger& log);

}  // namespace quellbox
