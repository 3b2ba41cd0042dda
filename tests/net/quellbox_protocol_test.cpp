/*
 * Feeds frames to qb_wire::parse and checks which of three outcomes each becomes: a status update,
 * a list of custom actions, or an ignored frame with its reason. A table covers the outcomes
 * through describe(), which flattens the returned variant into one line. Text that is not JSON has
 * its own test, which fixes just the start of the reason. In each case here a bad frame must come
 * back as a value; an exception out of parse would fail the test.
 */
#include "net/quellbox_protocol.hpp"

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <gtest/gtest.h>

namespace {

namespace qb_wire = net::qb_wire;

// One line per outcome, so that a table can state what it expects in full.
std::string describe(const qb_wire::Inbound& inbound) {
  return std::visit(
      [](const auto& message) -> std::string {
        using T = std::decay_t<decltype(message)>;
        if constexpr (std::is_same_v<T, net::StatusUpdate>) {
          std::string text = "status";
          for (std::size_t i = 0; i < message.values.size(); ++i)
            text += " " + std::string(quellbox::STATUS_FIELDS[i].name) + "=" + message.values[i];
          return text;
        } else if constexpr (std::is_same_v<T, net::CustomActions>) {
          std::string text = "actions";
          for (const auto& name : message.names)
            text += " [" + name + "]";
          return text;
        } else {
          // The reason may be empty, which gives "ignored: " with nothing after it: the outcome
          // for an object whose action is missing or unknown.
          return "ignored: " + message.reason;
        }
      },
      inbound);
}

TEST(QuellBoxParse, Table) {
  struct Case {
    std::string frame;
    std::string expected;
  };
  const std::string deep_array(100000, '[');
  // Well-formed JSON with a known action, so its depth is the sole ground for ignoring it;
  // deep_array above is never closed and so is not valid JSON either.
  const std::string deep_value = R"({"action": "update-status", "mute": )" +
                                 std::string(5000, '[') + std::string(5000, ']') + "}";
  // A missing or null field gets its default, "system" for control and "inactive" for the others,
  // but an empty string is kept as it is. Values that are not strings become compact JSON text, so
  // [1, "a"] turns into [1,"a"]. Of the custom actions, those that are objects with a non-empty
  // string as their name are kept, in order.
  const Case cases[] = {
      // update-status
      {R"({"action": "update-status", "mute": "active"})",
       "status mute=active call=inactive video=inactive record=inactive share=inactive "
       "control=system"},
      {R"({"action":"update-status","mute":"a","call":"b","video":"c","record":"d","share":"e","control":"zoom","extra":1})",
       "status mute=a call=b video=c record=d share=e control=zoom"},
      {R"({"action": "update-status"})",
       "status mute=inactive call=inactive video=inactive record=inactive share=inactive "
       "control=system"},
      {R"({"action":"update-status","mute":null,"call":null,"video":"","control":null})",
       "status mute=inactive call=inactive video= record=inactive share=inactive control=system"},
      {R"({"action":"update-status","mute":5,"call":true,"video":[1, "a"],"record":{"k": 1},"share":1.5,"control":false})",
       R"(status mute=5 call=true video=[1,"a"] record={"k":1} share=1.5 control=false)"},
      {"{\"action\":\"update-status\",\"mute\":\"\xc3\xa9\\u20ac\"}",
       "status mute=\xc3\xa9\xe2\x82\xac call=inactive video=inactive record=inactive "
       "share=inactive control=system"},
      // list-custom-actions
      {R"({"action":"list-custom-actions","custom_actions":[{"name":"raise-hand"},{"name":""},"bare",{"x":1}]})",
       "actions [raise-hand]"},
      {R"({"action":"list-custom-actions","custom_actions":[{"name":"b"},{"name":5},null,[{"name":"n"}],{"name":"a","x":2}]})",
       "actions [b] [a]"},
      {R"({"action":"list-custom-actions"})", "actions"},
      {R"({"action":"list-custom-actions","custom_actions":null})", "actions"},
      {R"({"action":"list-custom-actions","custom_actions":[]})", "actions"},
      {R"({"action":"list-custom-actions","custom_actions":{"name":"x"}})", "actions"},
      {R"({"action":"list-custom-actions","custom_actions":"x"})", "actions"},
      // not objects
      {"[]", "ignored: not a JSON object"},
      {R"([{"action": "update-status"}])", "ignored: not a JSON object"},
      {"42", "ignored: not a JSON object"},
      {R"("update-status")", "ignored: not a JSON object"},
      {"null", "ignored: not a JSON object"},
      // other or no action
      {R"({"action": "something-else", "mute": "active"})", "ignored: "},
      {R"({"mute": "active"})", "ignored: "},
      {R"({"action": 5})", "ignored: "},
      {R"({"action": null})", "ignored: "},
      {"{}", "ignored: "},
      // too deep to be a QuellBox message, whatever it is
      {deep_value, "ignored: nested too deeply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame.substr(0, 120));
    EXPECT_EQ(describe(qb_wire::parse(c.frame)), c.expected);
  }
  // Both too deep and unfinished, so either reason would do: the kind of outcome is checked, not
  // the text.
  const auto deep = qb_wire::parse(deep_array);
  ASSERT_TRUE(std::holds_alternative<qb_wire::Ignored>(deep));
}

TEST(QuellBoxParse, NotJsonIsIgnoredWithTheReason) {
  // A complete object followed by other text is refused as a whole. The last frame passes its
  // length, 8, because a string made from the pointer alone would end at the NUL after four
  // characters.
  const std::string frames[] = {
      "",
      "{",
      "hello",
      R"({"action":)",
      R"({"action": "update-status"} trailing)",
      "{\"action\": \"\xff\"}",  // invalid UTF-8 inside a string
      std::string("{\"a\"\0:1}", 8),
  };
  for (const auto& frame : frames) {
    SCOPED_TRACE(frame);
    const auto result = qb_wire::parse(frame);
    // Stops the test here on another outcome, as std::get below would throw on it.
    ASSERT_TRUE(std::holds_alternative<qb_wire::Ignored>(result));
    EXPECT_EQ(std::get<qb_wire::Ignored>(result).reason.rfind("not JSON: ", 0), 0u)
        << std::get<qb_wire::Ignored>(result).reason;
  }
}

}  // namespace
