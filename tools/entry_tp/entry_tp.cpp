#include "entry_tp.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tables/actions_catalog.hpp"
#include "tables/ids.hpp"

namespace entry_tp {
namespace {

using nlohmann::ordered_json;
using std::string;
using std::string_view;

constexpr string_view CATEGORY_ID = "quellbox.category";
constexpr string_view CATEGORY_NAME = "QuellBox";
constexpr string_view ACTION_PREFIX = "quellbox.action.";
constexpr string_view EVENT_PREFIX = "quellbox.event.";
// What the status mirror publishes while QuellBox is away; it has no shared constant yet.
constexpr string_view CONNECTION_STATUS_DISCONNECTED = "Disconnected";

struct Text {
  string_view key;
  string_view text;
};

// Sub-categories, keyed by the middle part of a catalog id: quellbox.action.<group>.<verb>.
constexpr std::array<Text, 3> GROUPS{{{"teams", "Teams"}, {"zoom", "Zoom"}, {"meet", "Meet"}}};

// Names of the catalog actions, keyed by the last part of the id.
constexpr std::array<Text, 15> VERBS{{
    {"leave_meeting", "Leave meeting"},
    {"bring_to_front", "Bring meeting window to front"},
    {"raise_hand", "Raise or lower hand"},
    {"toggle_chat", "Show or hide chat"},
    {"toggle_participants", "Show or hide participants"},
    {"live_caption", "Turn live captions on or off"},
    {"react_applause", "React with applause"},
    {"react_laugh", "React with laughter"},
    {"react_like", "React with a like"},
    {"react_love", "React with love"},
    {"react_wow", "React with surprise"},
    {"react_thumbs_up", "React with thumbs up"},
    {"react_clap", "React with clapping"},
    {"react_heart", "React with a heart"},
    {"react_tada", "React with celebration"},
}};

struct ToggleText {
  string_view status_name;
  string_view name;   // in the action list
  string_view label;  // before the choice in the button's action line
  string_view what;   // for the description
};
constexpr std::array<ToggleText, 4> TOGGLE_TEXT{{
    {"mute", "Microphone mute", "Mute", "the microphone mute"},
    {"video", "Camera", "Camera", "the camera"},
    {"share", "Screen sharing", "Screen sharing", "screen sharing"},
    {"record", "Recording", "Recording", "recording"},
}};

// Each state comes with an event on it, so that a button's "On Event" tab can follow QuellBox.
struct StateText {
  string_view name;
  string_view desc;     // reads inline: "IF <desc> is active"
  string_view subject;  // reads in the event's line: "When <subject> is active"
  // QuellBox names values we cannot list (the meeting app in control: "teams", "zoom", "meet",
  // "system", and apps it learns later): a text state, and a text event that compares with what
  // the user types. A choice event would offer a fixed list that a new app is missing from.
  bool open_values;
};
constexpr std::array<StateText, 6> STATE_TEXT{{
    {"mute", "QuellBox microphone mute", "the microphone mute", false},
    {"call", "QuellBox call", "the call", false},
    {"video", "QuellBox camera", "the camera", false},
    {"record", "QuellBox recording", "recording", false},
    {"share", "QuellBox screen sharing", "screen sharing", false},
    {"control", "QuellBox meeting app in control", "the meeting app in control", true},
}};

template <typename Row, std::size_t N, typename Key>
const Row& row_for(const std::array<Row, N>& table, string_view key, Key Row::*member,
                   string_view what) {
  const auto found = std::ranges::find(table, key, member);
  if (found == table.end())
    throw std::runtime_error("no readable text for " + string(what) + " \"" + string(key) +
                             "\": add one to tools/entry_tp/entry_tp.cpp");
  return *found;
}

template <std::size_t N>
string_view text_for(const std::array<Text, N>& table, string_view key, string_view what) {
  return row_for(table, key, &Text::key, what).text;
}

string in_folder(string_view file) {
  return "%TP_PLUGIN_FOLDER%" + string(FOLDER) + "/" + string(file);
}

string icon_path(string_view icon) {
  return in_folder("icons/" + string(icon) + ".png");
}

string placeholder(string_view field_id) {
  return "{$" + string(field_id) + "$}";
}

// Touch Portal 4 reads `lines`; older releases and some SDKs read `format` with `tryInline`.
// Both carry the same text so either renders the same line.
ordered_json action(string_view id, string_view name, string_view line, string_view description,
                    ordered_json data = ordered_json::array(), bool hold = false) {
  const ordered_json lines =
      ordered_json::array({{{"language", "default"}, {"data", {{{"lineFormat", line}}}}}});
  ordered_json a = {{"id", id},
                    {"name", name},
                    {"prefix", CATEGORY_NAME},
                    {"type", "communicate"},
                    {"description", description},
                    {"tryInline", true},
                    {"format", line},
                    {"lines", {{"action", lines}}},
                    {"data", std::move(data)}};
  if (hold) {
    a["hasHoldFunctionality"] = true;
    a["lines"]["onhold"] = lines;
  }
  return a;
}

ordered_json choice_field(string_view id, string_view label, string_view default_value,
                          ordered_json choices) {
  return {{"id", id},
          {"type", "choice"},
          {"label", label},
          {"default", default_value},
          {"valueChoices", std::move(choices)}};
}

ordered_json toggle_action(const quellbox::Toggle& toggle) {
  const auto& text = row_for(TOGGLE_TEXT, toggle.status_name, &ToggleText::status_name, "toggle");
  ordered_json choices = ordered_json::array();
  for (const auto choice : quellbox::TOGGLE_CHOICES)
    choices.push_back(choice);
  const string description =
      "Turns " + string(text.what) + " on or off in the meeting QuellBox controls, or toggles it.";
  return action(toggle.action_id, text.name,
                string(text.label) + ": " + placeholder(toggle.choice_field_id), description,
                {choice_field(toggle.choice_field_id, text.label, quellbox::TOGGLE_CHOICES.front(),
                              std::move(choices))});
}

ordered_json custom_action() {
  // The names come from QuellBox once it is connected; the plugin pushes them with choiceUpdate.
  return action(quellbox::CUSTOM_ACTION_ID, "Run a QuellBox custom action",
                "Run QuellBox custom action " + placeholder(quellbox::CUSTOM_ACTION_NAME_FIELD),
                "Runs one of the custom actions set up in QuellBox. The list fills in while "
                "QuellBox is connected.",
                {choice_field(quellbox::CUSTOM_ACTION_NAME_FIELD, "Custom action", "",
                              ordered_json::array())});
}

ordered_json push_to_talk_action() {
  return action(quellbox::PUSH_TO_TALK_ID, "Push to talk (hold)", "Push to talk",
                "Put it in a button's On Hold tab: the microphone is open while the button is "
                "held and muted again when it is released.",
                ordered_json::array(), true);
}

// The plugin's own action: it acts on the link to QuellBox, not in the meeting.
ordered_json reconnect_action() {
  return action(quellbox::RECONNECT_ACTION_ID, "Reconnect to QuellBox now",
                "Reconnect to QuellBox now",
                "Tries to reach QuellBox at once, instead of waiting for the reconnection "
                "interval. Does nothing while connected.");
}

// quellbox.action.<verb> or quellbox.action.<group>.<verb>.
struct CatalogId {
  string_view group;  // empty for actions directly under the category
  string_view verb;
};

CatalogId split(string_view action_id) {
  if (!action_id.starts_with(ACTION_PREFIX))
    throw std::runtime_error("catalog id without the prefix " + string(ACTION_PREFIX) + ": " +
                             string(action_id));
  const auto rest = action_id.substr(ACTION_PREFIX.size());
  const auto dot = rest.find('.');
  if (dot == string_view::npos) return {{}, rest};
  return {rest.substr(0, dot), rest.substr(dot + 1)};
}

string sub_category_id(string_view group) {
  return string(CATEGORY_ID) + "." + string(group);
}

ordered_json catalog_action(const actions_catalog::DispatchRow& row) {
  const auto [group, verb] = split(row.action_id);
  const auto name = text_for(VERBS, verb, "catalog action");
  string line(name);
  string description(name);
  if (group.empty()) {
    description += ", in whichever meeting app QuellBox controls.";
  } else {
    const auto app = text_for(GROUPS, group, "sub-category");
    line = string(app) + ": " + line;
    description += " in " + string(app) + ".";
  }
  const auto preset = std::ranges::find(actions_catalog::PRESET_ICONS, row.entry.ws_action,
                                        &actions_catalog::PresetIcon::preset);
  // Actions carry no icon of their own in entry.tp; name the matching button image instead.
  if (preset != actions_catalog::PRESET_ICONS.end())
    description += " Button icon: icons/" + string(preset->icon) + ".png in the plugin's folder.";
  ordered_json a = action(row.action_id, name, line, description);
  if (!group.empty()) a["subCategoryId"] = sub_category_id(group);
  return a;
}

ordered_json sub_categories() {
  ordered_json subs = ordered_json::array();
  std::vector<string_view> seen;
  for (const auto& row : actions_catalog::DISPATCH) {
    const auto group = split(row.action_id).group;
    if (group.empty() || std::ranges::find(seen, group) != seen.end()) continue;
    seen.push_back(group);
    subs.push_back({{"id", sub_category_id(group)},
                    {"name", text_for(GROUPS, group, "sub-category")},
                    {"imagepath", icon_path(group)}});
  }
  return subs;
}

const StateText& state_text(const quellbox::StatusField& field) {
  return row_for(STATE_TEXT, field.name, &StateText::name, "state");
}

// A choice state's values: what QuellBox reports, and what the status mirror shows without it.
ordered_json state_choices(const quellbox::StatusField& field) {
  return ordered_json::array(
      {quellbox::STATUS_ACTIVE, quellbox::STATUS_INACTIVE, field.disconnected_value});
}

ordered_json states() {
  ordered_json list = ordered_json::array();
  for (const auto& field : quellbox::STATUS_FIELDS) {
    const auto& text = state_text(field);
    ordered_json state = {{"id", field.state_id},
                          {"type", text.open_values ? "text" : "choice"},
                          {"desc", text.desc},
                          {"default", field.disconnected_value}};
    if (!text.open_values) state["valueChoices"] = state_choices(field);
    list.push_back(std::move(state));
  }
  return list;
}

// Touch Portal evaluates an event itself whenever its valueStateId changes; $val is where the
// user picks (choice) or types (text) the value to compare with.
ordered_json events() {
  ordered_json list = ordered_json::array();
  for (const auto& field : quellbox::STATUS_FIELDS) {
    const auto& text = state_text(field);
    list.push_back(
        {{"id", string(EVENT_PREFIX) + string(field.name)},
         {"name", "When " + string(text.subject) + " changes"},
         {"format", "When " + string(text.subject) + " is $val"},
         {"type", "communicate"},
         {"valueType", text.open_values ? "text" : "choice"},
         {"valueChoices", text.open_values ? ordered_json::array() : state_choices(field)},
         {"valueStateId", field.state_id}});
  }
  return list;
}

string whole_number_text(double value) {
  if (value != std::floor(value)) throw std::runtime_error("default interval is not whole");
  return std::to_string(static_cast<long long>(value));
}

ordered_json settings() {
  return ordered_json::array({
      {{"name", quellbox::SETTING_RECONNECTION_INTERVAL},
       {"type", "number"},
       {"default", whole_number_text(quellbox::PLUGIN_WEBSOCKET_RECONNECTION)},
       {"minValue", 1},
       {"readOnly", false},
       {"tooltip",
        {{"body",
          "How long the plugin waits before it tries to reach QuellBox again after "
          "the connection is lost or refused."}}}},
      {{"name", quellbox::SETTING_CONNECTION_STATUS},
       {"type", "text"},
       {"default", CONNECTION_STATUS_DISCONNECTED},
       {"readOnly", true},
       {"tooltip",
        {{"body",
          "Filled in by the plugin: \"Connected\" while it is linked to QuellBox on this "
          "computer, \"Disconnected\" while QuellBox is not running or not reachable "
          "(the plugin keeps retrying)."}}}},
      {{"name", quellbox::SETTING_LOG_LEVEL},
       {"type", "text"},
       {"default", quellbox::DEFAULT_LOG_LEVEL},
       {"readOnly", false},
       {"tooltip",
        {{"body",
          "How much the plugin writes to its log: error, warning, info or debug. At debug it "
          "logs every message it exchanges with Touch Portal and QuellBox, for a bug report. "
          "A saved level applies at once."}}}},
      {{"name", quellbox::SETTING_LOG_FILE},
       {"type", "text"},
       {"default", ""},
       {"readOnly", true},
       {"tooltip",
        {{"body",
          "Filled in by the plugin: the full path of its log file, the file to send with a bug "
          "report."}}}},
      {{"name", quellbox::SETTING_NOTIFY_UNREACHABLE},
       {"type", "text"},
       {"default", quellbox::NOTIFY_YES},
       {"readOnly", false},
       {"tooltip",
        {{"body", "\"" + string(quellbox::NOTIFY_YES) +
                      "\" shows a notification when the plugin could not reach QuellBox for " +
                      std::to_string(quellbox::UNREACHABLE_NOTICE_SECONDS) + " seconds; \"" +
                      string(quellbox::NOTIFY_NO) + "\" shows none."}}}},
  });
}

}  // namespace

int version_number(string_view dotted) {
  std::array<int, 3> parts{};
  auto next = dotted.data();
  const auto end = dotted.data() + dotted.size();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      if (next == end || *next != '.') throw std::invalid_argument("not MAJOR.MINOR.PATCH");
      ++next;
    }
    const auto [stop, error] = std::from_chars(next, end, parts[i]);
    if (error != std::errc() || parts[i] < 0) throw std::invalid_argument("not MAJOR.MINOR.PATCH");
    next = stop;
  }
  if (next != end || parts[1] > 99 || parts[2] > 99)
    throw std::invalid_argument("not MAJOR.MINOR.PATCH with minor and patch below 100");
  return parts[0] * 10000 + parts[1] * 100 + parts[2];
}

string render() {
  // Windows finds the program in the command line's first word: quoted, or up to the first
  // space. The plugins folder lies in the user's profile, whose name may hold a space, so the
  // program's path is quoted, as the leading plugins quote theirs. The macOS and Linux
  // commands stay as Touch Portal's examples write them, unquoted: home folders there are
  // named by account names, which hold no spaces.
  const string unix_start = "sh " + in_folder("start.sh") + " " + string(BINARY);
  const string windows_start =
      "\"%TP_PLUGIN_FOLDER%" + string(FOLDER) + "\\" + string(BINARY) + ".exe\"";

  ordered_json actions = ordered_json::array();
  for (const auto& toggle : quellbox::TOGGLES)
    actions.push_back(toggle_action(toggle));
  actions.push_back(custom_action());
  actions.push_back(push_to_talk_action());
  for (const auto& row : actions_catalog::DISPATCH)
    actions.push_back(catalog_action(row));
  actions.push_back(reconnect_action());

  const ordered_json entry = {
      {"api", API_LEVEL},
      {"version", version_number(quellbox::PLUGIN_VERSION)},
      {"name", quellbox::PLUGIN_NAME},
      {"id", quellbox::PLUGIN_NAME},
      {"configuration",
       {{"colorDark", "#1E3A5F"}, {"colorLight", "#4A78A8"}, {"parentCategory", "misc"}}},
      {"plugin_start_cmd", unix_start},
      {"plugin_start_cmd_windows", windows_start},
      {"plugin_start_cmd_mac", unix_start},
      {"plugin_start_cmd_linux", unix_start},
      {"settings", settings()},
      {"categories", ordered_json::array({{{"id", CATEGORY_ID},
                                           {"name", CATEGORY_NAME},
                                           {"imagepath", icon_path("quellbox")},
                                           {"subCategories", sub_categories()},
                                           {"actions", std::move(actions)},
                                           {"events", events()},
                                           {"states", states()}}})},
  };
  return entry.dump(2) + "\n";
}

}  // namespace entry_tp
