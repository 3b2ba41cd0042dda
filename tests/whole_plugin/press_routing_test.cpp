// Button presses: the toggles, the custom action and every catalog action, on the wire.
#include "catalog_rows.hpp"
#include "plugin_run.hpp"
#include "tables/actions_catalog.hpp"
#include "tables/ids.hpp"

namespace testing_support {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh run, already paired and with its link open before the body starts. What
// the mirror holds therefore never carries over from one test to another, and every expectation
// can start from the state right after opening.
class Routing : public ::testing::Test {
 protected:
  void SetUp() override { run.pair_and_open(); }

  // A press and the one frame it must produce.
  void expect_press(std::string_view action_id, std::string_view data, const std::string& sent) {
    run.tp.send_line(action_line(action_id, data));
    // Reading the frame before the caller sends another press ties a wrong or missing frame to the
    // id and data printed on failure. A surplus frame would be met by the next read instead.
    EXPECT_EQ(run.qb.read_frame(), sent) << action_id << " " << data;
  }

  PluginRun run;
};

TEST_F(Routing, EveryCatalogAndLegacyIdSendsItsCommand) {
  // Fatal on purpose: the loop below passes for whatever rows it is given, so a short or empty
  // table would otherwise leave ids untested without a failure.
  ASSERT_EQ(catalog_rows().size(), CATALOG_IDS);
  for (const auto& row : catalog_rows())
    expect_press(row.id, "[]", row.frame);
  // Catalog actions leave the mirror alone.
  run.expect_quiet();
}

TEST_F(Routing, TogglesSendTheirChoiceAndShowIt) {
  // `state` is what goes to QuellBox and `shown` is what Touch Portal displays. They are separate
  // because a "toggle" command still shows a definite value. The rows share one mirror, so their
  // order matters: mute goes active, active, inactive, active, and moving a mute row changes what
  // the later ones must show.
  struct Case {
    std::string_view id, command, status, data, state, shown;
  };
  // Every status starts as "disconnected". "On" shows "active", "Off" "inactive", and a toggle
  // flips what the mirror holds. What Touch Portal shows already is not sent again.
  const Case cases[] = {
      {"quellbox.action.toggle_mute", "toggle_mute", "mute",
       R"([{"id":"quellbox.action.toggle_mute.choices","value":"On"}])", "on", "active"},
      {"quellbox.action.toggle_mute", "toggle_mute", "mute",
       R"([{"id":"quellbox.action.toggle_mute.choices","value":"oN"}])", "on", "active"},
      {"quellbox.action.toggle_video", "toggle_video", "video", "[]", "toggle", "active"},
      {"quellbox.action.toggle_video", "toggle_video", "video",
       R"([{"id":"quellbox.action.toggle_video.choices","value":"sideways"}])", "toggle",
       "inactive"},
      {"quellbox.action.toggle_share", "toggle_share", "share",
       R"([{"id":"other","value":"On"},{"id":"quellbox.action.toggle_share.choices","value":"OFF"}])",
       "off", "inactive"},
      {"quellbox.action.toggle_record", "toggle_record", "record",
       R"([{"id":"quellbox.action.toggle_record.choices","value":"Toggle"}])", "toggle", "active"},
      // The field of another toggle does not count.
      {"quellbox.action.toggle_record", "toggle_record", "record",
       R"([{"id":"quellbox.action.toggle_mute.choices","value":"On"}])", "toggle", "inactive"},
      {"quellbox.action.toggle_mute", "toggle_mute", "mute",
       R"([{"id":"quellbox.action.toggle_mute.choices","value":1}])", "toggle", "inactive"},
      {"quellbox.action.toggle_mute", "toggle_mute", "mute",
       R"([{"value":"On"},{"id":5,"value":"on"},{"id":"quellbox.action.toggle_mute.choices"}])",
       "toggle", "active"},
  };
  auto holds = holds_after_opening();
  for (const auto& c : cases) {
    run.tp.send_line(action_line(c.id, c.data));
    EXPECT_EQ(run.qb.read_frame(), frame(c.command, R"("state": ")" + std::string(c.state) + "\""))
        << c.data;
    // Yields one line or none. The second mute row ("oN") asks for the "active" that the first
    // already showed, so no line is read for it.
    for (const auto& line : holds.changes({state_line(c.status, c.shown)}))
      EXPECT_EQ(run.tp.read_line(), line) << c.data;
  }
  run.expect_quiet();
}

// The lines are written out raw because neither has a data array: one lacks the member, the other
// holds a string. Both count as a press without a choice, so the state flips twice, from
// "disconnected" to "active" and then to "inactive".
TEST_F(Routing, ToggleWithoutDataMemberSendsToggle) {
  run.tp.send_line(R"({"type":"action","actionId":"quellbox.action.toggle_video"})");
  EXPECT_EQ(run.qb.read_frame(), frame("toggle_video", R"("state": "toggle")"));
  EXPECT_EQ(run.tp.read_line(), state_line("video", "active"));
  run.tp.send_line(R"({"type":"action","actionId":"quellbox.action.toggle_video","data":"x"})");
  EXPECT_EQ(run.qb.read_frame(), frame("toggle_video", R"("state": "toggle")"));
  EXPECT_EQ(run.tp.read_line(), state_line("video", "inactive"));
}

// "unmuted" stands for a value that is neither "active" nor "inactive". Only a held "active"
// toggles to "inactive"; any other held value toggles to "active".
TEST_F(Routing, OnAndOffShowWhatTheyAskedForWhateverTheMirrorHeld) {
  struct Case {
    std::string_view held, choice, sent, shown;
  };
  const Case cases[] = {
      {"active", "On", "on", "active"},
      {"active", "Off", "off", "inactive"},
      {"active", "Toggle", "toggle", "inactive"},
      {"inactive", "On", "on", "active"},
      {"inactive", "Off", "off", "inactive"},
      {"inactive", "Toggle", "toggle", "active"},
      {"disconnected", "On", "on", "active"},
      {"disconnected", "Off", "off", "inactive"},
      {"disconnected", "Toggle", "toggle", "active"},
      {"unmuted", "On", "on", "active"},
      {"unmuted", "Off", "off", "inactive"},
      {"unmuted", "Toggle", "toggle", "active"},
  };
  // This has to be told of every expected line, the presses' as well as the messages'. After the
  // "active"/"Off" case it holds "inactive", so the next message's "active" is again expected as a
  // line for that toggle.
  auto holds = holds_after_opening();
  // Kept outside both loops so that the alternation runs on from one toggle to the next. With an
  // odd number of cases, a flag reset for each toggle would give two messages in a row the same
  // call value.
  bool call_active = false;
  for (const auto& toggle : quellbox::TOGGLES) {
    for (const auto& c : cases) {
      const std::string held(c.held);
      // The call, which no toggle shows, changes with every message: each message then shows
      // on the wire, and the press is made once the mirror holds what it says.
      call_active = !call_active;
      const std::string call = call_active ? "active" : "inactive";
      // QuellBox's last word sets what the mirror holds.
      run.qb.send_text(R"({"action":"update-status","mute":")" + held + R"(","call":")" + call +
                       R"(","video":")" + held + R"(","share":")" + held + R"(","record":")" +
                       held + R"("})");
      // The expected order differs from the message's: record comes before share. The message
      // names no "control", yet "system" is expected for it, and is dropped from the list once it
      // is already shown.
      run.expect_lines(holds.changes({state_line("mute", held), state_line("call", call),
                                      state_line("video", held), state_line("record", held),
                                      state_line("share", held), state_line("control", "system")}));
      const std::string choice = R"([{"id":")" + std::string(toggle.choice_field_id) +
                                 R"(","value":")" + std::string(c.choice) + R"("}])";
      expect_press(toggle.action_id, choice,
                   frame(toggle.command, R"("state": ")" + std::string(c.sent) + "\""));
      // Nothing when Touch Portal shows it already: a wrong value would be read instead of the
      // next message's lines.
      for (const auto& line : holds.changes({state_line(toggle.status_name, c.shown)}))
        EXPECT_EQ(run.tp.read_line(), line)
            << toggle.command << " " << c.choice << " while " << c.held;
    }
  }
  run.expect_quiet();
}

TEST_F(Routing, CustomActionNames) {
  struct Case {
    std::string_view data;
    // Already JSON-escaped, since it is pasted between quotes into the expected frame.
    std::string name;
  };
  const Case cases[] = {
      {R"([{"id":"quellbox.action.custom_action.name","value":"Raise-HAND"}])", "raise-hand"},
      {"[]", ""},
      {R"([{"id":"elsewhere","value":"X"}])", ""},
      {R"([{"id":"quellbox.action.custom_action.name","value":"Ünïcödé ÀÉ ΣΩ Жизнь 😀"}])",
       R"(\u00fcn\u00efc\u00f6d\u00e9 \u00e0\u00e9 \u03c3\u03c9 \u0436\u0438\u0437\u043d\u044c \ud83d\ude00)"},
      {R"([{"id":"quellbox.action.custom_action.name","value":"Say \"Hi\"\n"}])",
       R"(say \"hi\"\n)"},
      {R"([{"id":"quellbox.action.custom_action.name","value":42}])", "42"},
      {R"([{"id":"quellbox.action.custom_action.name","value":"First"},)"
       R"({"id":"quellbox.action.custom_action.name","value":"Second"}])",
       "first"},
  };
  for (const auto& c : cases)
    expect_press("quellbox.action.custom_action", c.data,
                 frame("custom-action", R"("name": ")" + c.name + "\""));
  run.expect_quiet();  // the mirror is not touched
}

// Ids match exactly, case included, unlike the choice "oN" above. Push-to-talk is driven by hold
// events, so a plain press of it finds no catalog entry.
TEST_F(Routing, IdsWithoutACommandSendNothing) {
  for (const char* line :
       {R"({"type":"action","actionId":"quellbox.action.push_to_talk","data":[]})",
        R"({"type":"action","actionId":"quellbox.action.nope","data":[]})",
        R"({"type":"action","actionId":"","data":[]})", R"({"type":"action","data":[]})",
        R"({"type":"action","actionId":7,"data":[]})",
        R"({"type":"action","actionId":"QUELLBOX.ACTION.LEAVE_MEETING","data":[]})"})
    run.tp.send_line(line);
  EXPECT_TRUE(
      run.log->wait_for("debug|No catalog entry for actionId: quellbox.action.push_to_talk"));
  EXPECT_TRUE(run.log->wait_for("debug|No catalog entry for actionId: 7"));
  // A frame sent for one of the lines above would be read here in place of this one.
  expect_press("quellbox.action.leave_meeting", "[]", frame("leave_meeting"));
  run.expect_quiet();
}

TEST_F(Routing, APressWhileQuellBoxIsDownFailsCleanly) {
  run.qb.stop();
  run.expect_lines({connection_status_line("Disconnected")});  // the states show it already
  run.tp.send_line(action_line("quellbox.action.toggle_mute",
                               R"([{"id":"quellbox.action.toggle_mute.choices","value":"On"}])"));
  run.tp.send_line(action_line("quellbox.action.custom_action"));
  run.tp.send_line(action_line("quellbox.action.leave_meeting"));
  // The wait also gives the three presses time to be handled while QuellBox is still down, before
  // it starts again.
  run.expect_quiet(300ms);  // no flip published for the failed toggle
  run.qb.start();
  run.expect_link_opened();
  // Sent without a choice so that the flip reveals what the mirror held: had the failed "On"
  // stored "active", this press would show "inactive". It also shows that none of the failed
  // presses was replayed, as its frame is the next one read.
  expect_press("quellbox.action.toggle_mute", "[]", frame("toggle_mute", R"("state": "toggle")"));
  EXPECT_EQ(run.tp.read_line(), state_line("mute", "active"));  // was still "disconnected"
  // The opening in SetUp and the one after the restart.
  EXPECT_EQ(run.qb.connections(), 2);
}

}  // namespace
}  // namespace testing_support
