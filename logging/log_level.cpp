/*
 * Turns a typed level name into spdlog's level by scanning a small constant table from the top and
 * returning the first match.
 */
#include "logging/log_level.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace logging {

namespace {

constexpr std::array<std::pair<std::string_view, spdlog::level::level_enum>, 5> LEVEL_NAMES{{
    {"error", spdlog::level::err},
    {"warning", spdlog::level::warn},
    {"warn", spdlog::level::warn},
    {"info", spdlog::level::info},
    {"debug", spdlog::level::debug},
}};

// ASCII only: the names are, and a non-ASCII letter must not match one.
bool same_letters(std::string_view typed, std::string_view name) {
  // The four-iterator std::equal also compares lengths, so "warn" does not match "warning". Only
  // the typed letter is lowered, so LEVEL_NAMES must stay in lower case.
  return std::equal(typed.begin(), typed.end(), name.begin(), name.end(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

}  // namespace

std::optional<spdlog::level::level_enum> log_level_named(std::string_view name) {
  for (const auto& [known, level] : LEVEL_NAMES)
    if (same_letters(name, known)) return level;
  return std::nullopt;
}

}  // namespace logging
