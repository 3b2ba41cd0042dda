/*
 * Compares the frames built by qb_wire, and the strings and objects written by json_text, with
 * literal text, so a change of spacing, member order or escaping fails even where the JSON would
 * mean the same. The frame builders take plain values and return the finished text. The JSON tests
 * feed in raw bytes, valid UTF-8 or not, and expect pure ASCII back. The tests share no state and
 * need no order.
 */
#include "net/json_text.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "net/quellbox_protocol.hpp"

namespace {

using namespace std::string_view_literals;
namespace json_text = net::json_text;
namespace qb_wire = net::qb_wire;

TEST(QuellBoxCommand, ExactText) {
  EXPECT_EQ(qb_wire::command("identify"),
            R"({"source": "plugin", "action": "identify", "identifier": "TouchPortal"})");
  EXPECT_EQ(
      qb_wire::command("toggle_video", "off"),
      R"({"source": "plugin", "action": "toggle_video", "identifier": "TouchPortal", "state": "off"})");
  EXPECT_EQ(
      qb_wire::custom_action("raise-hand"),
      R"({"source": "plugin", "action": "custom-action", "identifier": "TouchPortal", "name": "raise-hand"})");
}

// An empty argument is treated in two ways: custom_action("") still writes "name": "", while
// command("toggle_mute", "") leaves "state" out, as if no state had been passed.
TEST(QuellBoxCommand, NameAlwaysPresentForACustomActionStateOnlyWhenGiven) {
  EXPECT_EQ(
      qb_wire::custom_action(""),
      R"({"source": "plugin", "action": "custom-action", "identifier": "TouchPortal", "name": ""})");
  EXPECT_EQ(qb_wire::command("toggle_mute", ""),
            R"({"source": "plugin", "action": "toggle_mute", "identifier": "TouchPortal"})");
  EXPECT_EQ(qb_wire::command("react-wow"),
            R"({"source": "plugin", "action": "react-wow", "identifier": "TouchPortal"})");
  // A quote inside the name has to come out as \", or the JSON string would end right after "say
  // ".
  EXPECT_EQ(
      qb_wire::custom_action("say \"hi\""),
      R"({"source": "plugin", "action": "custom-action", "identifier": "TouchPortal", "name": "say \"hi\""})");
}

TEST(JsonText, QuoteEscapes) {
  struct Case {
    std::string_view input;
    std::string_view expected;  // without the surrounding quotes
  };
  // The sv suffix takes the length from the literal: "\0"sv is one byte long, where a view made
  // from a plain char pointer would stop at the NUL and be empty. Characters above U+FFFF need two
  // escapes: U+1F600 less 0x10000 is 0xF600, whose upper ten bits 0x3D give d83d and lower ten
  // bits 0x200 give de00.
  const Case cases[] = {
      {""sv, ""sv},
      {"plain text"sv, "plain text"sv},
      {"\""sv, R"(\")"sv},
      {"\\"sv, R"(\\)"sv},
      {"\n"sv, R"(\n)"sv},
      {"\r"sv, R"(\r)"sv},
      {"\t"sv, R"(\t)"sv},
      {"\b"sv, R"(\b)"sv},
      {"\f"sv, R"(\f)"sv},
      {"\0"sv, R"(\u0000)"sv},
      {"\x01"sv, R"(\u0001)"sv},
      {"\x1b"sv, R"(\u001b)"sv},
      {"\x1f"sv, R"(\u001f)"sv},
      {"\x7f"sv, "\x7f"sv},  // DEL is not a control character for JSON
      {" /~"sv, " /~"sv},
      {"\xc3\xa9"sv, R"(\u00e9)"sv},                // é
      {"\xc2\x80"sv, R"(\u0080)"sv},                // smallest two-byte
      {"\xe2\x82\xac"sv, R"(\u20ac)"sv},            // €
      {"\xef\xbf\xbf"sv, R"(\uffff)"sv},            // largest three-byte
      {"\xf0\x9f\x98\x80"sv, R"(\ud83d\ude00)"sv},  // 😀
      {"\xf0\x90\x80\x80"sv, R"(\ud800\udc00)"sv},  // U+10000
      {"\xf4\x8f\xbf\xbf"sv, R"(\udbff\udfff)"sv},  // U+10FFFF
      {"a\"b\\c\nd\xc3\xa9"sv, R"(a\"b\\c\nd\u00e9)"sv},
      // Not UTF-8: every offending byte becomes one U+FFFD, the rest is kept.
      {"\x80"sv, R"(\ufffd)"sv},  // lone continuation byte
      {"\xbf"sv, R"(\ufffd)"sv},
      {"\xff"sv, R"(\ufffd)"sv},  // never a lead byte
      {"\xfe"sv, R"(\ufffd)"sv},
      {"\xc0\xaf"sv, R"(\ufffd\ufffd)"sv},                      // overlong '/'
      {"\xc1\xbf"sv, R"(\ufffd\ufffd)"sv},                      // overlong
      {"\xe0\x80\xaf"sv, R"(\ufffd\ufffd\ufffd)"sv},            // overlong three-byte
      {"\xf0\x80\x80\xaf"sv, R"(\ufffd\ufffd\ufffd\ufffd)"sv},  // overlong four-byte
      {"\xed\xa0\x80"sv, R"(\ufffd\ufffd\ufffd)"sv},            // UTF-16 surrogate D800
      {"\xed\xbf\xbf"sv, R"(\ufffd\ufffd\ufffd)"sv},            // surrogate DFFF
      {"\xf4\x90\x80\x80"sv, R"(\ufffd\ufffd\ufffd\ufffd)"sv},  // U+110000
      {"\xf5\x80\x80\x80"sv, R"(\ufffd\ufffd\ufffd\ufffd)"sv},  // lead byte beyond F4
      {"\xe2\x82"sv, R"(\ufffd\ufffd)"sv},                      // truncated at the end
      {"a\xc3"sv, R"(a\ufffd)"sv},
      {"\xe2\x82z\xc3\xa9"sv, R"(\ufffd\ufffdz\u00e9)"sv},  // truncated, then valid text
      {"\xc3\x28"sv, R"(\ufffd()"sv},                       // continuation missing
      {"\xf0\x9f\x98"sv, R"(\ufffd\ufffd\ufffd)"sv},
  };
  for (const auto& c : cases) {
    // PrintToString escapes control bytes, so a failing case can be told apart in the log.
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    EXPECT_EQ(json_text::quote(c.input), "\"" + std::string(c.expected) + "\"");
  }
}

TEST(JsonText, ObjectKeepsOrderAndSpacing) {
  EXPECT_EQ(json_text::object({}), "{}");
  EXPECT_EQ(json_text::object({{"a", "b"}}), R"({"a": "b"})");
  // "z" before "a" shows that members keep the order given and are not sorted; the key "m\n" shows
  // that keys are escaped like values.
  EXPECT_EQ(json_text::object({{"z", "1"}, {"a", ""}, {"m\n", "\xe2\x82\xac"}}),
            R"({"z": "1", "a": "", "m\n": "\u20ac"})");
}

}  // namespace
