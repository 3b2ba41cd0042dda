#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "plugin/quellbox_plugin.hpp"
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

TEST(ChoiceReading, FollowsTheEventsData) {
  using nlohmann::json;
  EXPECT_EQ(quellbox::figure_out_desired_state(json::object(), "toggle_mute"), "toggle");
  EXPECT_EQ(quellbox::figure_out_desired_state(json::array(), "toggle_mute"), "toggle");
  EXPECT_EQ(quellbox::figure_out_desired_state(
                json::parse(R"({"data":[{"id":"quellbox.action.toggle_mute.choices","value":"ON"},
                                        {"id":"quellbox.action.toggle_mute.choices","value":"Off"}]})"),
                "toggle_mute"),
            "off");
  EXPECT_EQ(quellbox::figure_out_custom_action_name(json::parse(R"({"data":null})")), "");
  EXPECT_EQ(quellbox::figure_out_custom_action_name(json::parse(
                R"({"data":[{"id":"quellbox.action.custom_action.name","value":null}]})")),
            "");
}

}  // namespace
