// Routing alone: an action in, the command and the echo out; no sockets, no threads.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "catalog_rows.hpp"
#include "part_fakes.hpp"
#include "plugin/routing.hpp"
#include "wire_text.hpp"

namespace testing_support {
namespace {

using quellbox::route;

// The frame a route sends, as QuellBox reads it; "" for none.
std::string sent(const quellbox::Route& r) {
  if (!r.command) return "";
  parts::QuellBoxRecorder quellbox;
  quellbox::send(quellbox, *r.command);
  const auto frames = quellbox.take();
  EXPECT_EQ(frames.size(), 1u);
  return frames.empty() ? "" : frames.front();
}

std::string state_frame(std::string_view command, std::string_view state) {
  return frame(command, R"("state": ")" + std::string(state) + "\"");
}

TEST(Route, EveryCatalogAndLegacyIdIsItsCommandAndEchoesNothing) {
  // The size is checked first because the loop below would pass without testing anything on an
  // empty table, and would not notice a row that went missing.
  ASSERT_EQ(catalog_rows().size(), CATALOG_IDS);
  for (const auto& row : catalog_rows()) {
    const auto r = route({std::string(row.id), {}});
    EXPECT_EQ(sent(r), row.frame) << row.id;
    EXPECT_EQ(r.echo, std::nullopt) << row.id;
  }
}

TEST(Route, EachToggleCarriesItsChoiceAndEchoesItOnItsStatus) {
  // The field is the id under which the choice arrives in the action's data; the status is the
  // name the echo must carry.
  struct Toggle {
    std::string_view id, command, field, status;
  };
  const Toggle toggles[] = {
      {"quellbox.action.toggle_mute", "toggle_mute", "quellbox.action.toggle_mute.choices", "mute"},
      {"quellbox.action.toggle_video", "toggle_video", "quellbox.action.toggle_video.choices",
       "video"},
      {"quellbox.action.toggle_share", "toggle_share", "quellbox.action.toggle_share.choices",
       "share"},
      {"quellbox.action.toggle_record", "toggle_record", "quellbox.action.toggle_record.choices",
       "record"},
  };
  struct Choice {
    std::vector<host::ActionField> data;  // with FIELD for the toggle's own field id
    std::string_view state;
  };
  const Choice choices[] = {
      {{{"FIELD", "Toggle"}}, "toggle"},
      {{{"FIELD", "On"}}, "on"},
      {{{"FIELD", "Off"}}, "off"},
      {{{"FIELD", "oN"}}, "on"},
      {{{"FIELD", "OFF"}}, "off"},
      {{}, "toggle"},                                // no field
      {{{"FIELD", ""}}, "toggle"},                   // an empty value
      {{{"FIELD", "sideways"}}, "toggle"},           // none of the three
      {{{"other", "On"}}, "toggle"},                 // another field
      {{{"FIELD", "On"}, {"FIELD", "Off"}}, "off"},  // the last entry counts
      {{{"FIELD", "Off"}, {"other", "On"}}, "off"},
  };
  for (const auto& toggle : toggles) {
    for (const auto& choice : choices) {
      // The choices are shared by all toggles, so FIELD is replaced in a copy. Replaced in the
      // table itself, it would keep the first toggle's field id, and the later toggles would find
      // no field of their own.
      auto data = choice.data;
      for (auto& field : data)
        if (field.id == "FIELD") field.id = toggle.field;
      const auto r = route({std::string(toggle.id), data});
      EXPECT_EQ(sent(r), state_frame(toggle.command, choice.state)) << toggle.id;
      // An ASSERT, because the next two lines dereference the echo.
      ASSERT_TRUE(r.echo) << toggle.id;
      EXPECT_EQ(r.echo->status_name, toggle.status);
      // The echo carries the wish and not the value to show: "toggle" stays "toggle" here, since a
      // route does not know what the mirror holds.
      EXPECT_EQ(r.echo->desired, choice.state);
    }
  }
  // The field of another toggle does not count.
  EXPECT_EQ(sent(route({"quellbox.action.toggle_record",
                        {{"quellbox.action.toggle_mute.choices", "On"}}})),
            state_frame("toggle_record", "toggle"));
}

TEST(Route, TheCustomActionSendsItsNameLowerCased) {
  const std::string_view field = "quellbox.action.custom_action.name";
  struct Case {
    std::vector<host::ActionField> data;
    std::string name;  // as the frame carries it
  };
  // The first entry with the field's id counts here, so "First" then "Second" gives "first". For
  // the toggles above it is the last one, so "On" then "Off" gives "off".
  const Case cases[] = {
      {{{std::string(field), "Raise-HAND"}}, "raise-hand"},
      {{}, ""},
      {{{"elsewhere", "X"}}, ""},
      {{{std::string(field), "First"}, {std::string(field), "Second"}}, "first"},
      {{{"elsewhere", "X"}, {std::string(field), "ÀÉ ΣΩ"}}, R"(\u00e0\u00e9 \u03c3\u03c9)"},
  };
  for (const auto& c : cases) {
    const auto r = route({"quellbox.action.custom_action", c.data});
    EXPECT_EQ(sent(r), frame("custom-action", R"("name": ")" + c.name + "\""));
    EXPECT_EQ(r.echo, std::nullopt);
  }
}

TEST(Route, IdsWithoutACommandRouteNowhere) {
  for (const std::string_view id :
       {"quellbox.action.push_to_talk", "quellbox.action.nope", "", "7",
        "QUELLBOX.ACTION.LEAVE_MEETING", "quellbox.action.toggle_mute.choices"}) {
    // Equality with a default Route checks the command and the echo at once. Ids match exactly:
    // the upper-case spelling of a catalog id finds nothing, nor does the id of a choice field.
    EXPECT_EQ(route({std::string(id), {}}), quellbox::Route{}) << id;
  }
}

}  // namespace
}  // namespace testing_support
