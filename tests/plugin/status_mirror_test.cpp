// The status mirror alone: what it tells Touch Portal for each change, with a recorder in
// Touch Portal's place.
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "log_capture.hpp"
#include "part_fakes.hpp"
#include "plugin/status_mirror.hpp"

namespace testing_support {
namespace {

class StatusMirror : public ::testing::Test {
 protected:
  static net::StatusUpdate status(const std::array<std::string, 6>& values) { return {values}; }

  std::shared_ptr<LogCapture> log = std::make_shared<LogCapture>();
  // Declared before the mirror, which is built with it: members are initialized in this order and
  // destroyed in reverse, so the recorder outlives the mirror.
  parts::TouchPortalRecorder touch_portal;
  quellbox::StatusMirror mirror{touch_portal, std::make_shared<spdlog::logger>("mirror", log)};
};

TEST_F(StatusMirror, AStatusMessageIsPublishedWholeInOneUpdate) {
  mirror.tp_send_states();  // before any: empty values
  mirror.tp_apply_status_update(
      status({"active", "inactive", "active", "inactive", "active", "zoom"}));
  // Taking also empties the record, so each check sees just what was published since the one
  // before.
  EXPECT_EQ(touch_portal.take(),
            (std::vector<std::string>{
                "states quellbox.state.mute= quellbox.state.call= quellbox.state.video= "
                "quellbox.state.record= quellbox.state.share= quellbox.state.control=",
                "states quellbox.state.mute=active quellbox.state.call=inactive "
                "quellbox.state.video=active quellbox.state.record=inactive "
                "quellbox.state.share=active quellbox.state.control=zoom"}));
}

TEST_F(StatusMirror, DisconnectedShowsEachFieldsValueForItThenTheConnectionStatus) {
  // Control is the odd one out: it goes to "system", while the other five show "disconnected".
  mirror.tp_update_states_to_disconnected();
  EXPECT_EQ(touch_portal.take(),
            (std::vector<std::string>{
                "states quellbox.state.mute=disconnected quellbox.state.call=disconnected "
                "quellbox.state.video=disconnected quellbox.state.record=disconnected "
                "quellbox.state.share=disconnected quellbox.state.control=system",
                "setting Connection status=Disconnected"}));
}

TEST_F(StatusMirror, AToggleShowsWhatItsCommandAskedFor) {
  struct Case {
    std::string held, desired, shown;
  };
  // A toggle turns "active" into "inactive" and anything else, the empty value included, into
  // "active".
  const Case cases[] = {
      {"active", "on", "active"},
      {"active", "off", "inactive"},
      {"active", "toggle", "inactive"},
      {"inactive", "on", "active"},
      {"inactive", "off", "inactive"},
      {"inactive", "toggle", "active"},
      {"disconnected", "on", "active"},
      {"disconnected", "off", "inactive"},
      {"disconnected", "toggle", "active"},
      {"unmuted", "toggle", "active"},
      {"", "toggle", "active"},
  };
  for (const auto& c : cases) {
    // All fields but control get the held value, and the last check of the loop would show a
    // change that strayed into one of them.
    mirror.tp_apply_status_update(status({c.held, c.held, c.held, c.held, c.held, "x"}));
    // The line for this set-up is thrown away, so that the next check sees the toggle's line
    // alone.
    touch_portal.take();
    mirror.tp_update_state_on_action("video", c.desired);
    // The state is published even when it does not change, as for "on" while "active". The mirror
    // does not filter repeats.
    EXPECT_EQ(touch_portal.take(),
              std::vector<std::string>{"state quellbox.state.video=" + c.shown})
        << c.desired << " while " << c.held;
    mirror.tp_send_states();  // only the toggle's field changed
    EXPECT_EQ(touch_portal.take(),
              std::vector<std::string>{
                  "states quellbox.state.mute=" + c.held + " quellbox.state.call=" + c.held +
                  " quellbox.state.video=" + c.shown + " quellbox.state.record=" + c.held +
                  " quellbox.state.share=" + c.held + " quellbox.state.control=x"});
  }
  // An unknown status name is refused with an exception, and the check below shows that nothing
  // was published before it was thrown.
  EXPECT_THROW(mirror.tp_update_state_on_action("volume", "on"), std::invalid_argument);
  EXPECT_TRUE(touch_portal.take().empty());
}

TEST_F(StatusMirror, CustomActionsBecomeTheNameFieldsChoicesUnlessThereAreNone) {
  // The empty list is logged but not published, so the choices published by the first call remain
  // the last ones Touch Portal was told.
  mirror.tp_publish_custom_actions({"raise-hand", "Mute All"});
  mirror.tp_publish_custom_actions({});
  EXPECT_EQ(touch_portal.take(),
            std::vector<std::string>{
                R"(choices quellbox.action.custom_action.name ["raise-hand", "Mute All"])"});
  EXPECT_TRUE(log->contains(R"(info|QuellBox known custom actions: ["raise-hand", "Mute All"])"));
  EXPECT_TRUE(log->contains("info|QuellBox known custom actions: []"));
}

// Status reports and presses interleaved, as the loop runs them one after another: what Touch
// Portal was told last of each state is what the mirror holds.
TEST_F(StatusMirror, WhatTouchPortalWasToldLastIsWhatTheMirrorHolds) {
  for (int i = 0; i < 300; ++i) {
    if (i % 3 == 0) {
      const auto v = std::to_string(i);
      mirror.tp_apply_status_update(status({v, v, v, v, v, v}));
    } else {
      mirror.tp_update_state_on_action(i % 2 == 0 ? "mute" : "share", "toggle");
    }
  }
  // Touch Portal's view, line by line.
  std::map<std::string, std::string> shown;
  for (const auto& line : touch_portal.take()) {
    std::istringstream words(line);
    std::string kind, pair;
    words >> kind;
    while (words >> pair)
      shown[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
  }
  mirror.tp_send_states();
  std::string held = "states";
  for (const auto& field : quellbox::STATUS_FIELDS)
    held += " " + std::string(field.state_id) + "=" + shown[std::string(field.state_id)];
  EXPECT_EQ(touch_portal.take(), std::vector<std::string>{held});
}

}  // namespace
}  // namespace testing_support
