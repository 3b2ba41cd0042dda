// The entry.tp the build generated: the same as the committed copy, within Touch Portal's rules,
// declaring exactly what the plugin handles, and pointing at files the package carries.
#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "entry_rules.hpp"
#include "tables/actions_catalog.hpp"
#include "tables/ids.hpp"

namespace {

using nlohmann::json;
using std::string;
namespace fs = std::filesystem;

// The three paths are compiled in as macros by the build, so the tests read the same files from
// whatever directory they are started in.
const fs::path GENERATED = QB_GENERATED_ENTRY_TP;
const fs::path COMMITTED = QB_COMMITTED_ENTRY_TP;
const fs::path PACKAGING = QB_PACKAGING_DIR;

string read_file(const fs::path& path) {
  // Binary mode keeps line endings as they are on disk. GeneratedMatchesCommittedCopy compares
  // bytes and png_header reads at fixed offsets, so a text-mode translation of CR LF on Windows
  // would upset both.
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened throws instead of yielding an empty string; otherwise two
  // unreadable files would compare as equal. GoogleTest turns the exception into a failure of the
  // running test.
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Parses the generated file on first use and keeps it for the whole run. Being a function-local
// static, it reports a missing file or bad JSON inside the test that asked for it, not before
// main. The references that category() and declared_action() return point into this object, so
// they stay valid throughout. It is const and shared: a test that wants to change the file must
// copy it.
const json& entry() {
  static const json parsed = json::parse(read_file(GENERATED));
  return parsed;
}

const json& category() {
  // Only the first category is looked at. PluginIdentity asserts that there is exactly one, so
  // nothing declared in a second one could slip past the tests that start from here.
  return entry().at("categories").at(0);
}

// CatalogActionsSitInTheirAppsSubCategory cuts this many characters (16) off an action id, so the
// trailing dot belongs to it: without it the remainder would begin with a dot and look like an
// app's action.
constexpr std::string_view ACTION_PREFIX = "quellbox.action.";

// Passed to each check of the generated file and its damaged copies. Without it the custom
// action's empty choice list would count as a broken rule, just as it does for the other choice
// fields.
const std::set<string> FILLED_AT_RUN_TIME{string(quellbox::CUSTOM_ACTION_NAME_FIELD)};

// Collects one member of each object in a list. Duplicates collapse in the set, so it answers
// whether an id is present, not how often; uniqueness is left to entry_rules::problems. An item
// without the key makes at() throw.
std::set<string> ids_of(const json& list, const char* key = "id") {
  std::set<string> ids;
  for (const auto& item : list)
    ids.insert(item.at(key).get<string>());
  return ids;
}

// Throws when the id is absent, so callers can use the result at once and the failure names the
// missing action.
const json& declared_action(std::string_view id) {
  for (const auto& a : category().at("actions"))
    if (a.at("id") == id) return a;
  throw std::runtime_error("action " + string(id) + " is not declared");
}

// ---------------------------------------------------------------------------------------------

TEST(EntryFile, GeneratedMatchesCommittedCopy) {
  // Compares with == inside EXPECT_TRUE, because EXPECT_EQ would print both files in full on a
  // mismatch. The comparison is of bytes, so a change in formatting or member order counts even
  // when the JSON means the same.
  EXPECT_TRUE(read_file(GENERATED) == read_file(COMMITTED))
      << GENERATED << " differs from " << COMMITTED
      << ". Review the difference, then update the copy with: cmake --build <build dir> --target "
         "entry_tp_update";
}

TEST(EntryRules, GeneratedFileBreaksNone) {
  const auto found = entry_rules::problems(entry(), FILLED_AT_RUN_TIME);
  // Joins the problems so that one run shows all of them, not just the first.
  string all;
  for (const auto& p : found)
    all += "\n  " + p;
  EXPECT_TRUE(found.empty()) << all;
}

// Each rule must catch its fault: break a copy of the generated file one way at a time.
TEST(EntryRules, EachBrokenRuleIsReported) {
  // One way to damage the file: a label for the failure message, the change itself, and a piece of
  // text that some reported problem must contain. The text is a fragment, so the JSON path around
  // it may vary, but rewording a rule's message means updating it here.
  struct Case {
    const char* fault;
    std::function<void(json&)> damage;
    const char* expected;
  };
  // These three reach into the copy by position, so the cases depend on the order in which the
  // generator writes actions, states and events. Inserting an entry before index 5, say, moves the
  // damage to another object. They use the non-const operator[], which creates what is missing
  // instead of throwing, so a stale index or key adds null values rather than stopping the test.
  const auto action = [](json& e, int i) -> json& { return e["categories"][0]["actions"][i]; };
  const auto state = [](json& e, int i) -> json& { return e["categories"][0]["states"][i]; };
  const auto event = [](json& e, int i) -> json& { return e["categories"][0]["events"][i]; };
  const Case cases[] = {
      {"plugin id missing", [](json& e) { e.erase("id"); }, "lacks required member \"id\""},
      {"version not whole", [](json& e) { e["version"] = 3.0; },
       "\"version\" is not a whole number"},
      {"no API level", [](json& e) { e.erase("api"); }, "declares no API level"},
      {"level too low for sub-categories",
       [](json& e) {
         // The level can be declared as "api" or as "sdk". The existing "api" has to go first, so
         // that the 6 written below is the level the file declares and its sub-categories are
         // above it.
         e.erase("api");
         e["sdk"] = 6;
       },
       "from API 7"},
      {"misspelt setting member", [](json& e) { e["settings"][0]["maxLenght"] = 4; },
       "unknown member \"maxLenght\""},
      {"number setting default not a number",
       [](json& e) { e["settings"][0]["default"] = "thirty"; }, "is not a number"},
      {"number setting default below minimum", [](json& e) { e["settings"][0]["default"] = "0"; },
       "below minValue"},
      {"setting declared twice",
       [](json& e) { e["settings"][1]["name"] = e["settings"][0]["name"]; }, "declared twice"},
      {"unknown setting type", [](json& e) { e["settings"][1]["type"] = "password"; },
       "does not know"},
      {"read-only flag not a boolean", [](json& e) { e["settings"][3]["readOnly"] = "true"; },
       "\"readOnly\" is not true or false"},
      {"tooltip without a body", [](json& e) { e["settings"][2]["tooltip"].erase("body"); },
       "tooltip: lacks required member \"body\""},
      {"text setting default not text", [](json& e) { e["settings"][4]["default"] = true; },
       "\"default\" is not a string"},
      {"action id twice", [&](json& e) { action(e, 1)["id"] = action(e, 0)["id"]; },
       "action id \"quellbox.action.toggle_mute\" is declared twice"},
      {"action prefix missing", [&](json& e) { action(e, 0).erase("prefix"); },
       "lacks required member \"prefix\""},
      {"hold flag not a boolean", [&](json& e) { action(e, 5)["hasHoldFunctionality"] = "true"; },
       "is not true or false"},
      {"format names another action's field",
       [&](json& e) { action(e, 0)["format"] = "Mute: {$quellbox.action.toggle_video.choices$}"; },
       "placeholder {$quellbox.action.toggle_video.choices$} names no data field"},
      {"lineFormat names no field",
       [&](json& e) { action(e, 0)["lines"]["action"][0]["data"][0]["lineFormat"] = "{$nope$}"; },
       "placeholder {$nope$}"},
      {"unclosed placeholder", [&](json& e) { action(e, 0)["format"] = "Mute: {$quellbox"; },
       "unclosed"},
      {"lines without the default language",
       [&](json& e) { action(e, 0)["lines"]["action"][0]["language"] = "nl"; },
       "no \"default\" language"},
      {"choice default not a choice",
       [&](json& e) { action(e, 0)["data"][0]["default"] = "Maybe"; },
       "default \"Maybe\" is not among valueChoices"},
      {"choice default of the wrong JSON type",
       [&](json& e) { action(e, 0)["data"][0]["default"] = 1; }, "wrong JSON type"},
      {"empty list outside the run-time filled field",
       [&](json& e) { action(e, 0)["data"][0]["valueChoices"] = json::array(); },
       "is not among valueChoices"},
      {"run-time filled list with a default",
       [&](json& e) { action(e, 4)["data"][0]["default"] = "mine"; }, "starts empty"},
      {"data id shared with another definition",
       [&](json& e) {
         // Two things change together: the second action takes over the first one's data id, and
         // its format is pointed at that id. With the old format the placeholder would name a
         // field the action no longer has, which is a different fault from the one tested.
         action(e, 1)["data"][0]["id"] = action(e, 0)["data"][0]["id"];
         action(e, 1)["format"] = "Camera: {$quellbox.action.toggle_mute.choices$}";
       },
       "declared elsewhere with another definition"},
      {"dangling sub-category",
       [&](json& e) { action(e, 10)["subCategoryId"] = "quellbox.category.skype"; },
       "names no sub-category"},
      {"sub-category id twice",
       [](json& e) {
         // Must be a reference: a plain auto would copy the array, and the change would never
         // reach the damaged file.
         auto& subs = e["categories"][0]["subCategories"];
         subs[1]["id"] = subs[0]["id"];
       },
       "declared twice"},
      {"state default not a choice", [&](json& e) { state(e, 0)["default"] = "unknown"; },
       "default \"unknown\" is not among valueChoices"},
      {"choice state without choices", [&](json& e) { state(e, 0).erase("valueChoices"); },
       "needs a non-empty \"valueChoices\""},
      {"state id twice", [&](json& e) { state(e, 1)["id"] = state(e, 0)["id"]; }, "declared twice"},
      {"unknown state type", [&](json& e) { state(e, 0)["type"] = "number"; }, "does not know"},
      {"state id without the plugin's prefix", [&](json& e) { state(e, 0)["id"] = "mute"; },
       "does not start with the plugin id"},
      {"category with nothing to offer",
       [](json& e) {
         // Both lists have to be emptied. An event alone is enough for a category, as
         // TextEventNeedsApi7 shows with a file that has no actions and is still accepted.
         e["categories"][0]["actions"] = json::array();
         e["categories"][0]["events"] = json::array();
       },
       "holds no action"},
      {"unknown parent category",
       [](json& e) { e["configuration"]["parentCategory"] = "meetings"; }, "does not know"},
      {"parent category of a later level",
       [](json& e) { e["configuration"]["parentCategory"] = "conferencing"; }, "from API 10"},
      {"colour not #RRGGBB", [](json& e) { e["configuration"]["colorDark"] = "blue"; },
       "is not #RRGGBB"},
      {"event on an undeclared state",
       [](json& e) {
         // The braces become one JSON object because each element is a pair starting with a
         // string, while the lone "active" becomes an array of one. The id is also that of the
         // first event, so a duplicate may be reported as well; the case looks only for the
         // undeclared state.
         e["categories"][0]["events"].push_back({{"id", "quellbox.event.mute"},
                                                 {"name", "When mute changes"},
                                                 {"format", "When mute becomes $val"},
                                                 {"type", "communicate"},
                                                 {"valueType", "choice"},
                                                 {"valueChoices", {"active"}},
                                                 {"valueStateId", "quellbox.state.nope"}});
       },
       "names no declared state"},
      {"event id twice", [&](json& e) { event(e, 1)["id"] = event(e, 0)["id"]; },
       "event id \"quellbox.event.mute\" is declared twice"},
      {"event id with a space", [&](json& e) { event(e, 0)["id"] = "quellbox.event.mic mute"; },
       "is not dotted words"},
      {"event id with an empty word", [&](json& e) { event(e, 0)["id"] = "quellbox..mute"; },
       "is not dotted words"},
      {"event id without the plugin's prefix", [&](json& e) { event(e, 0)["id"] = "event.mute"; },
       "does not start with the plugin id"},
      {"event following a state no one declared",
       [&](json& e) { event(e, 0)["valueStateId"] = "quellbox.state.microphone"; },
       "names no declared state"},
      {"event choices other than its state's",
       [&](json& e) {
         // Leaves out "disconnected", which a choice state has to offer, so the event's list is
         // shorter than its state's.
         event(e, 0)["valueChoices"] = {"active", "inactive"};
       },
       "are not the valueChoices"},
      {"event choices in another order",
       [&](json& e) {
         // Same three values, different order: the lists are compared as sequences, so equal
         // contents are not enough.
         event(e, 0)["valueChoices"] = {"inactive", "active", "disconnected"};
       },
       "are not the valueChoices"},
      {"choice event without choices",
       [&](json& e) { event(e, 0)["valueChoices"] = json::array(); }, "needs choices"},
      {"event choices missing", [&](json& e) { event(e, 0).erase("valueChoices"); },
       "lacks required member \"valueChoices\""},
      {"event choice not a string", [&](json& e) { event(e, 5)["valueChoices"] = {1}; },
       "valueChoices holds a non-string"},
      {"event format without $val",
       [&](json& e) { event(e, 0)["format"] = "When the microphone mute changes"; },
       "must hold $val once"},
      {"event format with $val twice",
       [&](json& e) { event(e, 0)["format"] = "When $val is $val"; }, "must hold $val once"},
      {"event of a type Touch Portal does not run",
       [&](json& e) { event(e, 0)["type"] = "execute"; }, "\"type\" must be communicate"},
      {"event value type unknown", [&](json& e) { event(e, 5)["valueType"] = "number"; },
       "does not know"},
      {"event value type missing", [&](json& e) { event(e, 0).erase("valueType"); },
       "lacks required member \"valueType\""},
      {"event without valueStateId", [&](json& e) { event(e, 0).erase("valueStateId"); },
       "lacks required member \"valueStateId\""},
  };
  // Each case starts from a fresh deep copy, so faults do not pile up and the shared entry() stays
  // intact for the other tests.
  for (const auto& c : cases) {
    json damaged = entry();
    c.damage(damaged);
    const auto found = entry_rules::problems(damaged, FILLED_AT_RUN_TIME);
    // One matching problem is enough, since a single change can break several rules at once. The
    // full list goes into the message, which shows whether the rule stayed silent or merely words
    // its finding differently.
    const bool caught = std::ranges::any_of(
        found, [&](const string& p) { return p.find(c.expected) != string::npos; });
    string all;
    for (const auto& p : found)
      all += "\n  " + p;
    // EXPECT, not ASSERT, so the remaining cases still run after a miss.
    EXPECT_TRUE(caught) << c.fault << ": expected a problem with \"" << c.expected
                        << "\", got:" << all;
  }
}

// A text event is an API 7 feature: a file with nothing else from 7 is refused under API 6 for
// it alone, and accepted under 7.
TEST(EntryRules, TextEventNeedsApi7) {
  // A text state carries no "valueChoices"; the event that follows it still needs the member, as
  // an explicit empty array.
  const json state = {
      {"id", "QuellBox.state.app"}, {"type", "text"}, {"desc", "App"}, {"default", ""}};
  const json event = {{"id", "QuellBox.event.app"},
                      {"name", "When the app changes"},
                      {"format", "When the app is $val"},
                      {"type", "communicate"},
                      {"valueType", "text"},
                      {"valueChoices", json::array()},
                      {"valueStateId", "QuellBox.state.app"}};
  // Builds the smallest file that passes, with the level under the given key: "sdk" for 6, "api"
  // for 7. The extra braces matter: they make "categories", "events" and "states" arrays holding
  // one object each.
  const auto file = [&](const char* level_key, int level) {
    return json{{level_key, level},
                {"version", 1},
                {"name", "QuellBox"},
                {"id", "QuellBox"},
                {"categories",
                 {{{"id", "QuellBox.category"},
                   {"name", "QuellBox"},
                   {"actions", json::array()},
                   {"events", {event}},
                   {"states", {state}}}}}};
  };
  const auto under_6 = entry_rules::problems(file("sdk", 6));
  // Exactly one problem shows that the text event alone is to blame, and the assertion also guards
  // the under_6[0] below. The message is built when the count is not 1, which includes 0, hence
  // the check before front().
  ASSERT_EQ(under_6.size(), 1u) << (under_6.empty() ? "" : under_6.front());
  EXPECT_NE(under_6[0].find("uses \"valueType\": \"text\" from API 7"), string::npos) << under_6[0];
  const auto under_7 = entry_rules::problems(file("api", 7));
  // The streamed part is evaluated only when the expectation fails, that is when the list is not
  // empty, so front() always has an element here.
  EXPECT_TRUE(under_7.empty()) << under_7.front();
}

// ---------------------------------------------------------------------------------------------
// What the plugin handles (plugin/ids.hpp, actions_catalog.hpp) against what entry.tp declares.

// The reconnect action is the plugin's own, handled before routing; every other action is routed
// to a QuellBox command.
bool plugin_handles(std::string_view action_id) {
  // Three sources make an action handled: the toggle table, searched by its action_id member, the
  // ids the plugin names itself, and whatever the catalog can resolve. A new action with its own
  // constant has to be added here and to the set in ActionsBothWays.
  return std::ranges::find(quellbox::TOGGLES, action_id, &quellbox::Toggle::action_id) !=
             quellbox::TOGGLES.end() ||
         action_id == quellbox::CUSTOM_ACTION_ID || action_id == quellbox::PUSH_TO_TALK_ID ||
         action_id == quellbox::RECONNECT_ACTION_ID ||
         actions_catalog::resolve(action_id).has_value();
}

TEST(Handled, PluginIdentity) {
  EXPECT_EQ(entry().at("id"), quellbox::PLUGIN_NAME);  // the id the plugin pairs with
  EXPECT_EQ(entry().at("name"), "QuellBox");
  // The version is one whole number with two decimal digits each for minor and patch. 10203 gives
  // 10203 / 10000 = 1, 10203 / 100 % 100 = 2 and 10203 % 100 = 3, so "1.2.3". Minor and patch must
  // therefore stay below 100, or they would carry into the part before them.
  const int version = entry().at("version").get<int>();
  EXPECT_EQ(std::to_string(version / 10000) + "." + std::to_string(version / 100 % 100) + "." +
                std::to_string(version % 100),
            quellbox::PLUGIN_VERSION);
  EXPECT_EQ(entry().at("api"), 7);
  // Stops the test if there are more or fewer, because category() looks at the first one alone.
  ASSERT_EQ(entry().at("categories").size(), 1u);
  EXPECT_EQ(category().at("name"), "QuellBox");
}

TEST(Handled, ActionsBothWays) {
  // Gathered from the plugin's tables, then compared in both directions: a handled id that is not
  // declared could not be chosen for a button, and a declared id that is not handled would do
  // nothing when pressed.
  std::set<string> handled;
  for (const auto& t : quellbox::TOGGLES)
    handled.emplace(t.action_id);
  handled.emplace(quellbox::CUSTOM_ACTION_ID);
  handled.emplace(quellbox::PUSH_TO_TALK_ID);
  handled.emplace(quellbox::RECONNECT_ACTION_ID);
  for (const auto& row : actions_catalog::DISPATCH)
    handled.emplace(row.action_id);

  const auto declared = ids_of(category().at("actions"));
  for (const auto& id : handled)
    EXPECT_TRUE(declared.contains(id)) << id << " is not declared";
  for (const auto& id : declared)
    EXPECT_TRUE(plugin_handles(id)) << id << " is not handled";
  // Old ids keep firing through the catalog's aliases but are not offered to new buttons.
  for (const auto& alias : actions_catalog::LEGACY_ALIASES) {
    // Checked apart from the loops above, which do not look at the alias table. The id an alias
    // leads to must itself be on offer.
    EXPECT_FALSE(declared.contains(string(alias.old_id))) << alias.old_id;
    EXPECT_TRUE(declared.contains(string(alias.current_id))) << alias.current_id;
  }
}

TEST(Handled, DataFieldsAreTheOnesThePluginReads) {
  for (const auto& toggle : quellbox::TOGGLES) {
    const auto& data = declared_action(toggle.action_id).at("data");
    // ASSERT, because data[0] on an empty const array is undefined behaviour in nlohmann::json.
    ASSERT_EQ(data.size(), 1u) << toggle.action_id;
    EXPECT_EQ(data[0].at("id"), toggle.choice_field_id);
    EXPECT_EQ(data[0].at("type"), "choice");
    EXPECT_EQ(data[0].at("default"), "Toggle");
    // Turning the table into JSON compares the whole list at once, including its length and order.
    EXPECT_EQ(data[0].at("valueChoices"), json(quellbox::TOGGLE_CHOICES));
  }
  const auto& custom = declared_action(quellbox::CUSTOM_ACTION_ID).at("data");
  ASSERT_EQ(custom.size(), 1u);
  EXPECT_EQ(custom[0].at("id"), quellbox::CUSTOM_ACTION_NAME_FIELD);
  // Neither default nor choices are compared for this field: its list is filled at run time, and
  // the rules check that it starts without a default.
  EXPECT_EQ(custom[0].at("type"), "choice");
  // Every other action reads no field, so it declares none.
  for (const auto& a : category().at("actions")) {
    const auto id = a.at("id").get<string>();
    // Push-to-talk and reconnect fall on the side without fields, along with the catalog's
    // actions.
    const bool has_fields =
        std::ranges::find(quellbox::TOGGLES, id, &quellbox::Toggle::action_id) !=
            quellbox::TOGGLES.end() ||
        id == quellbox::CUSTOM_ACTION_ID;
    if (!has_fields) {
      EXPECT_TRUE(a.at("data").empty()) << id;
    }
  }
}

TEST(Handled, OnlyPushToTalkHolds) {
  for (const auto& a : category().at("actions")) {
    // A missing flag counts as false, so ordinary actions may leave it out. The two checks below
    // tie flag and "onhold" lines together: one without the other fails, whichever action it is
    // on.
    const bool holds = a.value("hasHoldFunctionality", false);
    EXPECT_EQ(holds, a.at("id") == quellbox::PUSH_TO_TALK_ID) << a.at("id");
    EXPECT_EQ(a.at("lines").contains("onhold"), holds) << a.at("id");
  }
}

TEST(Handled, CatalogActionsSitInTheirAppsSubCategory) {
  std::set<string> names;
  for (const auto& sub : category().at("subCategories"))
    names.insert(sub.at("name").get<string>());
  // Compared as a whole set, so an additional app fails as much as a missing one.
  EXPECT_EQ(names, (std::set<string>{"Teams", "Zoom", "Meet"}));
  const auto sub_ids = ids_of(category().at("subCategories"));
  for (const auto& row : actions_catalog::DISPATCH) {
    const auto& a = declared_action(row.action_id);
    // The first word after the prefix decides the place. For an id of the form
    // quellbox.action.zoom.x the rest is "zoom.x", the dot is at 4, and the sub-category must be
    // quellbox.category.zoom. For quellbox.action.toggle_mute the rest has no dot, so the action
    // belongs to no app and must sit directly under the category.
    const string rest(row.action_id.substr(ACTION_PREFIX.size()));
    const auto dot = rest.find('.');
    if (dot == string::npos) {
      EXPECT_FALSE(a.contains("subCategoryId")) << row.action_id;
      continue;
    }
    const auto sub = "quellbox.category." + rest.substr(0, dot);
    // The empty fallback makes a missing reference fail as a plain mismatch instead of an
    // exception, so the loop goes on to the other rows.
    EXPECT_EQ(a.value("subCategoryId", ""), sub) << row.action_id;
    EXPECT_TRUE(sub_ids.contains(sub)) << sub;
    EXPECT_NE(a.at("name"), row.action_id) << "the name should be readable";
  }
}

// Not a QuellBox command: the catalog must not route it too, and it sits with the plugin's other
// actions under the category itself.
TEST(Handled, ReconnectIsThePluginsOwnAction) {
  // If the catalog resolved this id as well, plugin_handles would still be satisfied, so the
  // overlap has to be ruled out here.
  EXPECT_FALSE(actions_catalog::resolve(quellbox::RECONNECT_ACTION_ID).has_value());
  const auto& reconnect = declared_action(quellbox::RECONNECT_ACTION_ID);
  EXPECT_EQ(reconnect.at("name"), "Reconnect to QuellBox now");
  EXPECT_EQ(reconnect.at("type"), "communicate");
  EXPECT_FALSE(reconnect.contains("subCategoryId"));
  EXPECT_TRUE(reconnect.at("data").empty());
  EXPECT_FALSE(reconnect.at("description").get<string>().empty());
}

TEST(Handled, StatesAreTheStatusMirrorsFields) {
  const auto& states = category().at("states");
  // Equal counts together with a match for each field leave no room for a state the plugin does
  // not write, as long as the table names each state once.
  ASSERT_EQ(states.size(), quellbox::STATUS_FIELDS.size());
  for (const auto& field : quellbox::STATUS_FIELDS) {
    const auto found =
        std::ranges::find_if(states, [&](const json& s) { return s.at("id") == field.state_id; });
    // Guards the dereferences of found that follow.
    ASSERT_NE(found, states.end()) << field.state_id;
    // The default is what a state holds before the plugin first writes to it, so it must equal the
    // value the table gives for being disconnected.
    EXPECT_EQ(found->at("default"), field.disconnected_value) << field.state_id;
    if (found->at("type") == "choice") {
      // The values the plugin itself writes (a press flips active/inactive) must be choices.
      for (const auto value : {"active", "inactive", "disconnected"})
        EXPECT_NE(std::ranges::find(found->at("valueChoices"), value),
                  found->at("valueChoices").end())
            << field.state_id << " lacks " << value;
    }
  }
  // QuellBox names the app in control; that set is open, so the state takes any text.
  const auto control = std::ranges::find_if(
      states, [](const json& s) { return s.at("id") == "quellbox.state.control"; });
  ASSERT_NE(control, states.end());
  EXPECT_EQ(control->at("type"), "text");
}

// One event per state, so a button's "On Event" tab can follow each: on the state, with the
// state's values to pick from; the meeting app in control is open-ended, so its event compares
// with typed text (API 7, which entry.tp declares).
TEST(Handled, EventsFollowEveryState) {
  const auto& events = category().at("events");
  ASSERT_EQ(events.size(), quellbox::STATUS_FIELDS.size());
  const auto& states = category().at("states");
  for (const auto& field : quellbox::STATUS_FIELDS) {
    // The event id is built from the field's name, while the state is looked up through its own
    // state_id. Renaming a field therefore renames the event that existing buttons would refer to.
    const string id = "quellbox.event." + string(field.name);
    const auto event =
        std::ranges::find_if(events, [&](const json& e) { return e.at("id") == id; });
    ASSERT_NE(event, events.end()) << id;
    const auto state =
        std::ranges::find_if(states, [&](const json& s) { return s.at("id") == field.state_id; });
    ASSERT_NE(state, states.end()) << field.state_id;
    EXPECT_EQ(event->at("valueStateId"), field.state_id) << id;
    EXPECT_EQ(event->at("type"), "communicate") << id;
    // Type and choices are compared with the state's own, not with fixed values, so changing a
    // state means changing its event too. A text state has no "valueChoices"; the fallback turns
    // that into an empty array, which the event has to spell out.
    EXPECT_EQ(event->at("valueType"), state->at("type")) << id;
    EXPECT_EQ(event->at("valueChoices"), state->value("valueChoices", json::array())) << id;
    const auto format = event->at("format").get<string>();
    EXPECT_TRUE(format.starts_with("When ") && format.ends_with(" is $val")) << format;
    EXPECT_NE(event->at("name"), id) << "the name should be readable";
  }
  EXPECT_EQ(entry().at("api"), 7);  // a text event needs 7
}

// The settings page, in this order: what the user sets, and what only the plugin fills in.
TEST(Handled, Settings) {
  // One expected row of the settings page. Rows are matched by position, so moving a setting in
  // the file means moving it here.
  struct Expected {
    std::string_view name;
    std::string_view type;
    std::optional<std::string_view> default_value;  // none: a number, checked below
    bool read_only;
    std::vector<std::string_view> tooltip_names;  // what the tooltip must name
  };
  const Expected expected[] = {
      {quellbox::SETTING_RECONNECTION_INTERVAL, "number", std::nullopt, false, {}},
      {quellbox::SETTING_CONNECTION_STATUS, "text", "Disconnected", true, {"Connected"}},
      {quellbox::SETTING_LOG_LEVEL,
       "text",
       quellbox::DEFAULT_LOG_LEVEL,
       false,
       {"error", "warning", "info", "debug", "bug report"}},
      {quellbox::SETTING_LOG_FILE, "text", "", true, {"path", "bug report"}},
      {quellbox::SETTING_NOTIFY_UNREACHABLE,
       "text",
       quellbox::NOTIFY_YES,
       false,
       {quellbox::NOTIFY_YES, quellbox::NOTIFY_NO}},
  };
  const auto& settings = entry().at("settings");
  // Both sides are indexed with i below, so a difference in length must stop the test before it
  // reads past the end of the array.
  ASSERT_EQ(settings.size(), std::size(expected));
  for (std::size_t i = 0; i < settings.size(); ++i) {
    const auto& s = settings[i];
    const Expected& e = expected[i];
    // Names the setting in any failure within this round of the loop, since most checks below
    // carry no message of their own.
    SCOPED_TRACE(string(e.name));
    EXPECT_EQ(s.at("name"), e.name);
    EXPECT_EQ(s.at("type"), e.type);
    // Tests whether a default is expected at all, not whether it is empty: the log file's "" is a
    // value and is compared.
    if (e.default_value) {
      EXPECT_EQ(s.at("default"), *e.default_value);
    }
    // A setting without the flag counts as editable.
    EXPECT_EQ(s.value("readOnly", false), e.read_only);
    const auto body = s.at("tooltip").at("body").get<string>();
    for (const auto name : e.tooltip_names)
      EXPECT_NE(body.find(name), string::npos) << body << " does not name " << name;
  }
  // The file stores this default as text even though the setting is a number, so it is parsed and
  // compared by value: "30" and "30.0" would be equal. Index 0 is the reconnection interval, the
  // first row above.
  EXPECT_EQ(std::stod(settings[0].at("default").get<string>()),
            quellbox::PLUGIN_WEBSOCKET_RECONNECTION);
  EXPECT_EQ(settings[0].at("minValue"), 1);
}

// ---------------------------------------------------------------------------------------------
// Files the package must carry for entry.tp's references to resolve.

struct PngHeader {
  // Member order matters: png_header fills these by position.
  unsigned width = 0, height = 0, bit_depth = 0, colour_type = 0;
};

// Reads the fixed start of a PNG: an 8-byte signature, then the IHDR chunk with its length at 8,
// its type at 12, width at 16, height at 20, bit depth at 24 and colour type at 25. Returns
// nothing when the data is too short or does not begin that way; a file that cannot be opened
// throws from read_file.
std::optional<PngHeader> png_header(const fs::path& path) {
  const auto bytes = read_file(path);
  constexpr std::string_view signature = "\x89PNG\r\n\x1a\n";
  // The length is tested first: 26 bytes reach just past the colour type at offset 25, so neither
  // the comparisons nor the reads below can run off the end.
  if (bytes.size() < 26 || bytes.compare(0, 8, signature) != 0 || bytes.compare(12, 4, "IHDR") != 0)
    return std::nullopt;
  // char may be signed, in which case a byte such as 0x89 would become negative and fill the upper
  // bits of the number built from it.
  const auto u8 = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  // PNG stores numbers with the highest byte first: 00 00 00 18 gives 0x18, which is 24.
  const auto u32 = [&](std::size_t at) {
    return (unsigned{u8(at)} << 24) | (unsigned{u8(at + 1)} << 16) | (unsigned{u8(at + 2)} << 8) |
           u8(at + 3);
  };
  return PngHeader{u32(16), u32(20), u8(24), u8(25)};
}

// 24x24, 8 bits per channel, RGBA: what Touch Portal wants for category icons.
void expect_icon(const fs::path& path) {
  // Checked before reading so that a missing icon fails with its path. An ASSERT in a helper
  // leaves only the helper, so callers carry on with their next icon.
  ASSERT_TRUE(fs::exists(path)) << path;
  const auto header = png_header(path);
  ASSERT_TRUE(header) << path << " is not a PNG";
  EXPECT_EQ(header->width, 24u) << path;
  EXPECT_EQ(header->height, 24u) << path;
  EXPECT_EQ(header->bit_depth, 8u) << path;
  EXPECT_EQ(header->colour_type, 6u) << path << " is not RGBA";
}

TEST(Package, ImagePathsNameShippedIcons) {
  const string folder = "%TP_PLUGIN_FOLDER%QuellBox/";
  // The category's own icon and those of its sub-categories go through the same check.
  std::vector<string> paths{category().at("imagepath").get<string>()};
  for (const auto& sub : category().at("subCategories"))
    paths.push_back(sub.at("imagepath").get<string>());
  for (const auto& path : paths) {
    // Besides checking the folder, this ensures the path is long enough for substr below, which
    // cuts the folder off: "%TP_PLUGIN_FOLDER%QuellBox/icons/a.png" becomes "icons/a.png",
    // relative to the packaging directory.
    ASSERT_TRUE(path.starts_with(folder + "icons/")) << path;
    // icons/ in the package is packaging/icons/ in the repository.
    expect_icon(PACKAGING / path.substr(folder.size()));
  }
}

TEST(Package, EveryPresetIconIsRendered) {
  for (const auto& preset : actions_catalog::PRESET_ICONS)
    expect_icon(PACKAGING / "icons" / (string(preset.icon) + ".png"));
  // Goes the other way, from the drawings on disk: an .svg that no preset mentions still needs its
  // .png next to it. Only its existence is checked here, not its size or format.
  for (const auto& file : fs::directory_iterator(PACKAGING / "icons")) {
    if (file.path().extension() != ".svg") continue;
    // A copy, because replace_extension changes the path in place and the message still needs the
    // .svg name.
    auto png = file.path();
    EXPECT_TRUE(fs::exists(png.replace_extension(".png"))) << file.path() << " has no rendering";
  }
}

TEST(Package, StartCommandsRunTheBinaryFromThePluginFolder) {
  // The script is handed to sh as an argument, so it runs even if unpacking loses its execute
  // permission. The general, macOS and Linux commands must all be this same line.
  const string unix_start = "sh %TP_PLUGIN_FOLDER%QuellBox/start.sh quellbox-plugin";
  EXPECT_EQ(entry().at("plugin_start_cmd"), unix_start);
  EXPECT_EQ(entry().at("plugin_start_cmd_mac"), unix_start);
  EXPECT_EQ(entry().at("plugin_start_cmd_linux"), unix_start);
  // Quoted: the plugins folder lies in the user's profile, whose name may hold a space.
  EXPECT_EQ(entry().at("plugin_start_cmd_windows"),
            "\"%TP_PLUGIN_FOLDER%QuellBox\\quellbox-plugin.exe\"");
  EXPECT_TRUE(fs::exists(PACKAGING / "start.sh"));
}

}  // namespace
