// Log levels by the names a user or a builder types. Any thread.
#pragma once

#include <optional>
#include <string_view>

#include <spdlog/common.h>

namespace logging {

// "error", "warning" (or "warn"), "info" and "debug", in any letter case; nothing else.
std::optional<spdlog::level::level_enum> log_level_named(std::string_view name);

}  // namespace logging
