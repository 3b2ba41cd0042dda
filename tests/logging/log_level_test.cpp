/*
 * Runs a table of spellings through log_level_named and compares each result with the expected
 * spdlog level, or with nullopt where the name must be refused.
 */
#include "logging/log_level.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace {

struct Spelling {
  std::string_view name;
  std::optional<spdlog::level::level_enum> level;
};

TEST(LogLevelNamed, TakesTheFiveNamesInAnyCaseAndNothingElse) {
  // The last name is split after \xA9 because b is a hex digit: written together, the escape would
  // swallow it.
  const Spelling cases[] = {
      {"error", spdlog::level::err},
      {"ERROR", spdlog::level::err},
      {"warning", spdlog::level::warn},
      {"Warning", spdlog::level::warn},
      {"warn", spdlog::level::warn},
      {"WaRn", spdlog::level::warn},
      {"info", spdlog::level::info},
      {"INFO", spdlog::level::info},
      {"debug", spdlog::level::debug},
      {"Debug", spdlog::level::debug},
      {"", std::nullopt},
      {"err", std::nullopt},
      {"trace", std::nullopt},
      {"critical", std::nullopt},
      {"off", std::nullopt},
      {" info", std::nullopt},
      {"info ", std::nullopt},
      {"informational", std::nullopt},
      {"d\xC3\xA9"
       "bug",
       std::nullopt},  // a non-ASCII letter is no ASCII one
  };
  for (const auto& [name, level] : cases)
    EXPECT_EQ(logging::log_level_named(name), level) << name;
}

}  // namespace
