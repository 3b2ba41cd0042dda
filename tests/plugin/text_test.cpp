#include <gtest/gtest.h>

#include "plugin/text.hpp"

namespace {

TEST(ToLower, CoversTheScriptsUsersTypeNamesIn) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Raise-HAND 42", "raise-hand 42"},
      {"ÀÉÎÕÜÝÞ ×", "àéîõüýþ ×"},
      {"ĀĞİŁŃŽŸ", "āğiłńžÿ"},
      {"ΆΈΣΩΫ", "άέσωϋ"},
      {"ЖИЗНЬ ЁЇ", "жизнь ёї"},
      {"ẞ Ạ Ｆｕｌｌ", "ß ạ ｆｕｌｌ"},
      {"中文 😀", "中文 😀"},
      // Not UTF-8: each byte that does not start a sequence becomes U+FFFD, as on the wire.
      {"bad \xff\xfe bytes", "bad \uFFFD\uFFFD bytes"},
      {"\xE0\x80\x80", "\uFFFD\uFFFD\uFFFD"},            // overlong NUL
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // UTF-16 surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xC3", "\uFFFD"},                                // truncated
      {"A\xC3\x28", "a\uFFFD("},                         // continuation missing
      {"", ""},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(quellbox::to_lower(in), out) << in;
}

}  // namespace
