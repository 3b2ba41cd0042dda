#include "logging/long_lines.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using logging::cut_long_message;
using logging::MAX_MESSAGE_BYTES;

TEST(LongMessages, AreCutAtACharactersStartWithTheirLengthSaid) {
  struct Case {
    const char* what;
    std::string message;
    std::string expected;
  };
  const std::string limit(MAX_MESSAGE_BYTES, 'a');
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const Case cases[] = {
      {"short", "hello", "hello"},
      {"at the limit", limit, limit},
      {"one byte over", limit + "b", limit + "\u2026 (1025 bytes)"},
      {"4 MiB", std::string(4 * 1024 * 1024, 'x'),
       std::string(MAX_MESSAGE_BYTES, 'x') + "\u2026 (4194304 bytes)"},
      // The limit falls inside the euro sign (bytes 1023..1025): cut before it.
      {"inside a character", std::string(MAX_MESSAGE_BYTES - 1, 'a') + euro + "tail",
       std::string(MAX_MESSAGE_BYTES - 1, 'a') + "\u2026 (1030 bytes)"},
      // The euro sign ends right at the limit (bytes 1021..1023): kept whole.
      {"a character ending at the limit", std::string(MAX_MESSAGE_BYTES - 3, 'a') + euro + "tail",
       std::string(MAX_MESSAGE_BYTES - 3, 'a') + euro + "\u2026 (1028 bytes)"},
  };
  for (const auto& [what, message, expected] : cases)
    EXPECT_EQ(cut_long_message(message), expected) << what;
}

}  // namespace
