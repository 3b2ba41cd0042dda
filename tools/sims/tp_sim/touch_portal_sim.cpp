/*
 * Plays Touch Portal towards one plugin: it answers the plugin's messages, keeps the values they
 * change and carries out the user's commands. Lines arrive through callbacks(); on_line parses
 * them and handle passes them to a handler by type. Commands registered by add_commands work on
 * the same states, settings, choice lists and notifications, so both sides take mutex_ around
 * them. Outgoing messages leave through the server given to attach(), which therefore has to come
 * before any traffic. Connection changes and handled messages notify signal_, and wait() hands the
 * command loop conditions over the shared data.
 */
#include "touch_portal_sim.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "text.hpp"

namespace tp_sim {

using nlohmann::json;
using nlohmann::ordered_json;
using sims::quote;
using sims::quote_list;
using sims::text_member;

namespace {

// Far more run-time states than this plugin has any use for; beyond it a runaway plugin could
// fill memory.
constexpr std::size_t MAX_CREATED_STATES = 1000;

// Touch Portal kills a plugin it started about this long after closePlugin.
constexpr std::chrono::milliseconds CLOSE_GRACE{500};

// "4.3.0" -> 403000, the form the Rust SDK documents for tpVersionCode.
long long version_code(const std::string& version) {
  // Characters other than digits and dots are skipped and absent parts count as 0, so "4.3" gives
  // 403000 and "4.3.12b" gives 4 * 100000 + 3 * 1000 + 12 = 403012.
  long long parts[3] = {0, 0, 0};
  std::size_t i = 0;
  for (const char c : version) {
    if (c == '.') {
      if (++i == 3) break;
    } else if (c >= '0' && c <= '9') {
      parts[i] = parts[i] * 10 + (c - '0');
    }
  }
  return parts[0] * 100000 + parts[1] * 1000 + parts[2];
}

// Turns a look-up's explanation into a printed error, so that callers need no more than a null
// check before they give up.
template <typename T>
const T* found_or_print(const Found<T>& found, sims::Transcript& out) {
  if (const auto* message = std::get_if<std::string>(&found)) {
    out.error(*message);
    return nullptr;
  }
  return std::get<const T*>(found);
}

}  // namespace

// Fills in what the plugin will meet: entry.tp's defaults first, then the option overrides on top.
// An override whose name find_setting cannot settle ends construction with std::runtime_error.
TouchPortalSim::TouchPortalSim(EntryFile entry, SimOptions options, sims::Transcript& transcript,
                               sims::ChangeSignal& signal, sims::EventLoop& loop)
    : entry_(std::move(entry)),
      options_(std::move(options)),
      out_(transcript),
      signal_(signal),
      loop_(loop) {
  // The loops read the members, not the parameters, which have been moved from by now.
  for (const auto& setting : entry_.settings)
    settings_.emplace_back(setting.name, setting.default_value);
  for (const auto& [name, value] : options_.settings) {
    const auto found = find_setting(entry_, name);
    if (const auto* message = std::get_if<std::string>(&found)) throw std::runtime_error(*message);
    const auto* setting = std::get<const Setting*>(found);
    // Compares with the declared name rather than the one given, since an override may use a mere
    // start of the name in another case.
    for (auto& [n, v] : settings_) {
      if (n == setting->name) v = value;
    }
  }
  for (const auto& state : entry_.states)
    states_[state.id] = state.default_value;
  for (const auto& action : entry_.actions) {
    for (const auto& field : action.fields) {
      // Lists are kept by field id alone. When two actions declare the same id, emplace keeps the
      // list of the first.
      if (field.type == "choice") choices_.emplace(field.id, field.choices);
    }
  }
}

// Separate from the constructor because a LineServer needs callbacks() when it is built, while
// this object needs the server to send. Just the address is kept, so the server must stay alive as
// long as messages may go out.
void TouchPortalSim::attach(LineServer& server) {
  server_ = &server;
}

// The lambdas hold this, so the object must stay where it is for as long as the server may call
// them. Overlong lines, refused peers and failed sends are just reported; they leave the pairing
// and the stored values alone.
LineServerCallbacks TouchPortalSim::callbacks() {
  LineServerCallbacks c;
  c.on_connect = [this](const std::string& peer) { on_connect(peer); };
  c.on_line = [this](std::string line) { on_line(line); };
  c.on_overlong_line = [this](std::size_t bytes) {
    out_.warning(
        fmt::format("a line of {} bytes from the plugin is over the limit; passed over", bytes));
  };
  c.on_disconnect = [this](const std::string& reason) { on_disconnect(reason); };
  c.on_refused = [this](const std::string& peer) {
    out_.warning(
        fmt::format("refused a second connection from {} while a plugin is connected", peer));
  };
  c.on_send_failed = [this](const std::string& problem) {
    out_.error(fmt::format("not sent: {}", problem));
  };
  return c;
}

// ---- the plugin's side --------------------------------------------------------------------

void TouchPortalSim::on_connect(const std::string& peer) {
  {
    // A new connection starts unpaired, whatever the last one reached. Stored states, settings and
    // choices are kept, so a plugin that reconnects gets the settings as they were last left.
    std::lock_guard lock(mutex_);
    connected_ = true;
    paired_ = false;
    close_sent_.reset();
    // The number lets the timer set in close() tell this connection from the one it was started
    // for.
    ++connection_;
  }
  out_.line(fmt::format("tp-sim: plugin connected from {}", peer));
  signal_.notify();
}

void TouchPortalSim::on_disconnect(const std::string& reason) {
  std::string after_close;
  std::uint64_t unchanged = 0;
  {
    std::lock_guard lock(mutex_);
    // Copied out so that the transcript lines below can be written after the lock is released. The
    // counter is not reset here, so it runs on over later connections.
    unchanged = unchanged_updates_;
    connected_ = false;
    paired_ = false;
    // close_sent_ holds a time just when close() was used on this connection; then the line ends
    // like "(reason, 120 ms after closePlugin)".
    if (close_sent_) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - *close_sent_);
      after_close = fmt::format(", {} ms after closePlugin", ms.count());
      close_sent_.reset();
    }
  }
  out_.line(fmt::format("tp-sim: plugin disconnected ({}{})", reason, after_close));
  if (unchanged > 0) {
    out_.warning(fmt::format("{} updates repeated a value Touch Portal already held", unchanged));
  }
  signal_.notify();
}

void TouchPortalSim::on_line(const std::string& line) {
  // Printed before parsing, so that raw mode also shows lines which turn out not to be JSON.
  if (options_.raw) out_.line(fmt::format("<< {}", sims::printable(line)));
  json message;
  try {
    // parse throws on malformed text. Here and in the two checks below, a bad line costs a warning
    // and is dropped while the connection stays up, and the excerpt is cut at 200 bytes.
    message = json::parse(line);
  } catch (const json::exception&) {
    out_.warning(fmt::format("line from the plugin is not JSON, passed over: {}",
                             quote(line.substr(0, 200))));
    return;
  }
  if (!message.is_object()) {
    out_.warning(fmt::format("line from the plugin is not a JSON object, passed over: {}",
                             sims::compact(message).substr(0, 200)));
    return;
  }
  const auto* type = text_member(message, "type");
  if (type == nullptr) {
    out_.warning(fmt::format("message without a \"type\" string, passed over: {}",
                             sims::compact(message).substr(0, 200)));
    return;
  }
  handle(message, *type);
  // Comes after handle has returned and its locks are released, so a waiter that wakes up can take
  // mutex_ and see the new values.
  signal_.notify();
}

// Lets nothing but pair through until the plugin is paired, then picks the handler by type.
void TouchPortalSim::handle(const json& message, const std::string& type) {
  bool paired = false;
  {
    // The lock covers just this copy, as the handlers take mutex_ themselves. The copy stays true
    // meanwhile, because paired_ is written in server callbacks alone and those share the event
    // loop's thread.
    std::lock_guard lock(mutex_);
    paired = paired_;
  }
  if (type == "pair") {
    if (paired) {
      out_.warning("a second pair on the same connection; ignored");
    } else {
      answer_pair(message);
    }
    return;
  }
  if (!paired) {
    out_.warning(
        fmt::format("{} before pair; Touch Portal expects pair first, passed over", quote(type)));
    return;
  }
  if (type == "stateUpdate") return on_state_update(message);
  if (type == "settingUpdate") return on_setting_update(message);
  if (type == "choiceUpdate") return on_choice_update(message);
  if (type == "showNotification") return on_show_notification(message);
  if (type == "createState") {
    const auto* id = text_member(message, "id");
    const auto* value = text_member(message, "defaultValue");
    if (id == nullptr) {
      out_.warning("createState without an \"id\" string; passed over");
      return;
    }
    std::lock_guard lock(mutex_);
    // The second test lets an id that exists already be created again at the limit; just a further
    // new id is turned away.
    if (created_states_.size() >= MAX_CREATED_STATES && !created_states_.contains(*id)) {
      out_.warning(
          fmt::format("createState of {} passed over: the plugin has created {} states already",
                      *id, MAX_CREATED_STATES));
      return;
    }
    // Creating an id again overwrites its value, and a missing or non-string defaultValue gives an
    // empty string.
    created_states_[*id] = value != nullptr ? *value : "";
    out_.line(fmt::format("<- createState {} = {}", *id, quote(created_states_[*id])));
    return;
  }
  if (type == "removeState") {
    const auto* id = text_member(message, "id");
    std::lock_guard lock(mutex_);
    // The null test comes first so that erase sees a real id. erase returns 0 for an unknown one,
    // and since it works on created_states_, a state declared in entry.tp cannot be removed this
    // way.
    if (id == nullptr || created_states_.erase(*id) == 0) {
      out_.warning(fmt::format("removeState of a state the plugin did not create: {}",
                               sims::compact(message)));
    } else {
      out_.line(fmt::format("<- removeState {}", *id));
    }
    return;
  }
  // Types that are recognised but change nothing here: they are written to the transcript in full
  // and no value is stored for them.
  static const std::set<std::string> other_known{"stateListUpdate", "updateActionData",
                                                 "triggerEvent", "connectorUpdate"};
  if (other_known.contains(type)) {
    out_.line(fmt::format("<- {} {}", type, sims::compact(message)));
    return;
  }
  out_.warning(fmt::format("unknown message type {} (Touch Portal ignores it): {}", quote(type),
                           sims::compact(message).substr(0, 200)));
}

void TouchPortalSim::answer_pair(const json& message) {
  // The id must match entry.tp exactly. On a mismatch paired_ stays false and no info is sent; the
  // connection is closed instead.
  const auto* id = text_member(message, "id");
  if (id == nullptr || *id != entry_.plugin_id) {
    out_.error(
        fmt::format("pair with id {}, but entry.tp declares the plugin id {}; dropping the plugin",
                    id != nullptr ? quote(*id) : "(none)", quote(entry_.plugin_id)));
    server_->drop();
    return;
  }
  ordered_json info;
  std::string summary;
  {
    // One lock spans the message and the summary, so the transcript names the very values that are
    // sent, and settings_array() needs it held.
    std::lock_guard lock(mutex_);
    paired_ = true;
    // ordered_json keeps the order of insertion, so the fields go out in the order written here.
    info["type"] = "info";
    info["status"] = "paired";
    info["sdkVersion"] = options_.sdk_version;
    info["tpVersionString"] = options_.tp_version;
    info["tpVersionCode"] = version_code(options_.tp_version);
    info["pluginVersion"] = entry_.version;
    info["settings"] = settings_array();
    std::vector<std::string> parts;
    for (const auto& [name, value] : settings_)
      parts.push_back(fmt::format("{}={}", quote(name), quote(value)));
    summary = sims::join(parts, " ");
  }
  out_.line(fmt::format("<- pair {}", *id));
  send(info);
  out_.line(fmt::format("-> info sdkVersion {}, Touch Portal {}, settings {}", options_.sdk_version,
                        options_.tp_version, summary.empty() ? "none" : summary));
}

// Applies an update to a state from entry.tp or one the plugin created. Other ids, and values that
// are not strings, change nothing.
void TouchPortalSim::on_state_update(const json& message) {
  const auto* id = text_member(message, "id");
  if (id == nullptr) {
    out_.warning(fmt::format("stateUpdate without an \"id\" string; passed over: {}",
                             sims::compact(message)));
    return;
  }
  const auto value_it = message.find("value");
  if (value_it == message.end() || !value_it->is_string()) {
    out_.warning(fmt::format(
        "stateUpdate of {} whose value is not a string; Touch Portal does not apply it", *id));
    return;
  }
  const auto& value = value_it->get_ref<const std::string&>();
  std::lock_guard lock(mutex_);
  // Declared states are looked at first, so if the plugin also created a state under a declared
  // id, the update goes to the declared one.
  const State* declared = nullptr;
  for (const auto& s : entry_.states) {
    if (s.id == *id) declared = &s;
  }
  std::string* current = nullptr;
  if (declared != nullptr) {
    // The constructor entered each declared id, so this finds an existing value.
    current = &states_[*id];
  } else if (auto it = created_states_.find(*id); it != created_states_.end()) {
    current = &it->second;
  } else {
    out_.warning(
        fmt::format("stateUpdate of {}, which entry.tp does not declare; declared: {}", *id, [&] {
          std::vector<std::string> ids;
          for (const auto& s : entry_.states)
            ids.push_back(s.id);
          return sims::join(ids, ", ");
        }()));
    return;
  }
  // Worked out before the value is overwritten. A first update never counts as a repeat, even if
  // it equals the default: with default "off", the first "off" is news and the second one is
  // unchanged.
  const bool unchanged = *current == value && states_updated_.contains(*id);
  if (unchanged) ++unchanged_updates_;
  *current = value;
  states_updated_.insert(*id);
  out_.line(fmt::format("<- state {} = {}{}", *id, quote(value), unchanged ? " (unchanged)" : ""));
  // Reports without refusing: the value has been stored above. A choice state that declares no
  // choices is not checked.
  if (declared != nullptr && declared->type == "choice" && !declared->choices.empty() &&
      std::find(declared->choices.begin(), declared->choices.end(), value) ==
          declared->choices.end()) {
    out_.warning(fmt::format("{} is not among the valueChoices of {}: {}", quote(value), *id,
                             quote_list(declared->choices)));
  }
}

void TouchPortalSim::on_setting_update(const json& message) {
  const auto* name = text_member(message, "name");
  const auto* value = text_member(message, "value");
  if (name == nullptr || value == nullptr) {
    out_.warning(fmt::format("settingUpdate needs \"name\" and \"value\" strings; passed over: {}",
                             sims::compact(message)));
    return;
  }
  std::lock_guard lock(mutex_);
  // The name must match in full here, unlike the set command, which accepts a unique start.
  // Read-only settings are accepted too, since that flag limits the user and not the plugin.
  for (auto& [n, v] : settings_) {
    if (n != *name) continue;
    // The same rule as for states: a value repeats once the plugin itself has sent this setting
    // before, so a first update equal to the default is not counted.
    const bool unchanged = v == *value && settings_updated_.contains(*name);
    if (unchanged) ++unchanged_updates_;
    v = *value;
    settings_updated_.insert(*name);
    out_.line(fmt::format("<- setting {} = {}{}", quote(*name), quote(*value),
                          unchanged ? " (unchanged)" : ""));
    return;
  }
  // Reached when the loop found no such name; nothing has been changed.
  std::vector<std::string> names;
  for (const auto& [n, v] : settings_)
    names.push_back(quote(n));
  out_.warning(fmt::format("settingUpdate of {}, which entry.tp does not declare; declared: {}",
                           quote(*name), names.empty() ? "none" : sims::join(names, ", ")));
}

void TouchPortalSim::on_choice_update(const json& message) {
  const auto* id = text_member(message, "id");
  const auto value_it = message.find("value");
  if (id == nullptr || value_it == message.end() || !value_it->is_array()) {
    out_.warning(
        fmt::format("choiceUpdate needs an \"id\" string and a \"value\" array; passed over: {}",
                    sims::compact(message).substr(0, 200)));
    return;
  }
  std::vector<std::string> values;
  // The whole array is checked before anything is stored, so one number among the strings leaves
  // the old list in place.
  for (const auto& v : *value_it) {
    if (!v.is_string()) {
      out_.warning(
          fmt::format("choiceUpdate of {} holds a value that is not a string; passed over", *id));
      return;
    }
    values.push_back(v.get<std::string>());
  }
  // Used for the transcript alone. The list is stored for the field as a whole, whichever instance
  // the plugin named.
  const auto* instance = text_member(message, "instanceId");
  std::lock_guard lock(mutex_);
  const auto it = choices_.find(*id);
  if (it == choices_.end()) {
    std::vector<std::string> ids;
    for (const auto& [field, list] : choices_)
      ids.push_back(field);
    out_.warning(fmt::format(
        "choiceUpdate of {}, which is not a choice field in entry.tp; choice fields: {}", *id,
        ids.empty() ? "none" : sims::join(ids, ", ")));
    return;
  }
  // Replaces the list rather than adding to it. An empty array is accepted, and action_message
  // then stops checking values for this field.
  it->second = values;
  choices_updated_.insert(*id);
  out_.line(fmt::format("<- choices {}{} = {}", *id,
                        instance != nullptr ? fmt::format(" (instance {})", quote(*instance)) : "",
                        quote_list(values)));
}

void TouchPortalSim::on_show_notification(const json& message) {
  auto read = read_notification(message);
  if (const auto* problem = std::get_if<std::string>(&read)) {
    out_.warning(fmt::format("showNotification that Touch Portal passes over ({}): {}", *problem,
                             sims::compact(message).substr(0, 200)));
    return;
  }
  auto& notification = std::get<Notification>(read);
  // The text is made now because the move into show() below leaves the notification's strings
  // unspecified.
  const auto line = describe(notification);
  std::lock_guard lock(mutex_);
  if (!notifications_.show(std::move(notification))) {
    out_.warning(fmt::format("showNotification of a new id passed over: {} ids shown already",
                             NotificationCentre::MAX_NOTIFICATIONS));
    return;
  }
  out_.line(fmt::format("<- notification {}", line));
}

// ---- the user's side ----------------------------------------------------------------------

void TouchPortalSim::send(const ordered_json& message) {
  // Callers release mutex_ before they get here. The raw copy is printed before the line is moved
  // into the server, which adds the newline.
  auto line = sims::compact(message);
  if (options_.raw) out_.line(fmt::format(">> {}", line));
  server_->send(std::move(line));
}

// The caller must hold mutex_, as this reads settings_ without locking. Each setting becomes an
// object of its own with the name as key, such as [{"Host":"a"},{"Port":"1"}], and the values are
// strings.
ordered_json TouchPortalSim::settings_array() const {
  auto values = ordered_json::array();
  for (const auto& [name, value] : settings_)
    values.push_back(ordered_json{{name, value}});
  return values;
}

// For display; messages carry the full id. With action "p.zoom", the field "p.zoom.level" shortens
// to "level", while an id without that prefix, or with nothing after it, is returned whole.
std::string TouchPortalSim::short_field(const Action& action, const std::string& field_id) const {
  const auto prefix = action.id + ".";
  return field_id.starts_with(prefix) && field_id.size() > prefix.size()
             ? field_id.substr(prefix.size())
             : field_id;
}

// Builds the message for a press, hold or release. When it returns nullopt the reason has been
// printed and summary is untouched, so the caller can just stop.
std::optional<ordered_json> TouchPortalSim::action_message(
    const std::string& type, const Action& action, const std::vector<std::string>& assignments,
    std::string& summary) {
  std::map<std::string, std::string> given;
  for (const auto& assignment : assignments) {
    // Splits at the first "=", so "text=a=b" sets text to "a=b" and "text=" sets it to an empty
    // string, which still replaces the default.
    const auto eq = assignment.find('=');
    if (eq == std::string::npos) {
      out_.error(fmt::format("{} is not FIELD=VALUE", quote(assignment)));
      return std::nullopt;
    }
    const auto* field = found_or_print(find_field(action, assignment.substr(0, eq)), out_);
    if (field == nullptr) return std::nullopt;
    // Stored under the full id, so a short and a long spelling of one field meet here and the
    // later assignment wins.
    given[field->id] = assignment.substr(eq + 1);
  }

  ordered_json message;
  message["type"] = type;
  message["pluginId"] = entry_.plugin_id;
  message["actionId"] = action.id;
  message["data"] = ordered_json::array();
  std::vector<std::string> parts;
  // Needed for choices_ and paired_, which the event loop's thread may change while a command is
  // being put together.
  std::lock_guard lock(mutex_);
  // Goes through the declared fields, not the given ones, so the data holds each field in
  // entry.tp's order, with the default where the user gave nothing.
  for (const auto& field : action.fields) {
    const auto it = given.find(field.id);
    const auto& value = it != given.end() ? it->second : field.default_value;
    message["data"].push_back(ordered_json{{"id", field.id}, {"value", value}});
    parts.push_back(fmt::format("{}={}", short_field(action, field.id), quote(value)));
    const auto list = choices_.find(field.id);
    // Just values the user gave are checked, against the list as the plugin last updated it. A
    // value outside it brings a warning and is still sent, and an empty list means there is
    // nothing to compare with.
    if (it != given.end() && list != choices_.end() && !list->second.empty() &&
        std::find(list->second.begin(), list->second.end(), value) == list->second.end()) {
      out_.warning(fmt::format("{} is not among the choices of {} {}; sent anyway", quote(value),
                               field.id, quote_list(list->second)));
    }
  }
  if (!paired_) {
    out_.error(fmt::format("no plugin is paired; {} {} not sent", type, action.id));
    return std::nullopt;
  }
  summary = parts.empty() ? action.id : fmt::format("{} {}", action.id, sims::join(parts, " "));
  return message;
}

// Shared by press, down, up and hold, which differ in type. args[0] names the action and
// first_field is the index where the FIELD=VALUE arguments begin; the commands' minimum counts
// ensure that args[0] exists.
bool TouchPortalSim::press(const std::string& type, const std::vector<std::string>& args,
                           std::size_t first_field) {
  const auto* action = found_or_print(find_action(entry_, args[0]), out_);
  if (action == nullptr) return false;
  // A plain "action" press is open to any action; "down" and "up" need one that entry.tp marks as
  // holdable.
  if (type != "action" && !action->hold_capable) {
    out_.error(fmt::format(
        "action {} cannot be held: entry.tp does not give it hasHoldFunctionality", action->id));
    return false;
  }
  std::string summary;
  const auto message = action_message(
      type, *action, {args.begin() + static_cast<long>(first_field), args.end()}, summary);
  if (!message) return false;
  send(*message);
  out_.line(fmt::format("-> {} {}", type, summary));
  return true;
}

// Changes the value the way the user would, so read-only settings are refused. It works without a
// plugin as well: the value is kept and goes out with the info message at pairing.
bool TouchPortalSim::set_setting(const std::vector<std::string>& args) {
  const auto* setting = found_or_print(find_setting(entry_, args[0]), out_);
  if (setting == nullptr) return false;
  if (setting->read_only) {
    out_.error(fmt::format("setting {} is read-only in entry.tp; only the plugin writes it",
                           quote(setting->name)));
    return false;
  }
  ordered_json message;
  bool paired = false;
  {
    std::lock_guard lock(mutex_);
    // The new value and the array are made under one lock, so the plugin gets a consistent set.
    // The message carries all settings, not just the changed one.
    for (auto& [name, value] : settings_) {
      if (name == setting->name) value = args[1];
    }
    paired = paired_;
    message["type"] = "settings";
    message["values"] = settings_array();
  }
  if (!paired) {
    out_.line(fmt::format("setting {} = {}; goes to the plugin with the info at pairing",
                          quote(setting->name), quote(args[1])));
    return true;
  }
  send(message);
  out_.line(fmt::format("-> settings {} = {}", quote(setting->name), quote(args[1])));
  return true;
}

bool TouchPortalSim::click(const std::vector<std::string>& args) {
  // Missing arguments become empty names, which the notification centre takes as the last
  // notification shown and its first option. The views point into args, which outlives them.
  const std::string_view notification = args.empty() ? "" : std::string_view(args[0]);
  const std::string_view option = args.size() < 2 ? "" : std::string_view(args[1]);
  Click clicked;
  {
    // The pairing test and the click share one lock, and the test comes first, so without a paired
    // plugin no notification gets marked handled.
    std::lock_guard lock(mutex_);
    if (!paired_) {
      out_.error("no plugin is paired; notificationOptionClicked not sent");
      return false;
    }
    auto chosen = notifications_.click(notification, option);
    if (const auto* problem = std::get_if<std::string>(&chosen)) {
      out_.error(*problem);
      return false;
    }
    // Click owns its strings, so it can be used for the message and the transcript after the lock
    // is gone, whatever the plugin shows meanwhile.
    clicked = std::get<Click>(std::move(chosen));
  }
  send(ordered_json{{"type", "notificationOptionClicked"},
                    {"notificationId", clicked.notification_id},
                    {"optionId", clicked.option.id}});
  out_.line(fmt::format("-> notificationOptionClicked {} {} ({})", clicked.notification_id,
                        clicked.option.id, quote(clicked.option.title)));
  return true;
}

bool TouchPortalSim::close() {
  std::uint64_t connection = 0;
  {
    std::lock_guard lock(mutex_);
    if (!connected_) {
      out_.error("no plugin is connected; closePlugin not sent");
      return false;
    }
    // Noted before the message goes out, so that on_disconnect finds the time even when the plugin
    // leaves at once.
    close_sent_ = std::chrono::steady_clock::now();
    connection = connection_;
  }
  send(ordered_json{{"type", "closePlugin"}, {"pluginId", entry_.plugin_id}});
  out_.line("-> closePlugin");
  // Runs later on the event loop and just warns; it neither drops the connection nor ends a
  // process. It uses this object, which must still exist when the timer fires.
  loop_.post_after(CLOSE_GRACE, [this, connection] {
    std::lock_guard lock(mutex_);
    // The number guards against a quick return: if close() was sent on connection 3 and the plugin
    // is back as connection 4 when this runs, connected_ is true but no warning is due.
    if (connected_ && connection_ == connection) {
      out_.warning(
          "the plugin is still connected 500 ms after closePlugin; Touch Portal would now end its "
          "process");
    }
  });
  return true;
}

bool TouchPortalSim::drop() {
  {
    std::lock_guard lock(mutex_);
    if (!connected_) {
      out_.error("no plugin is connected");
      return false;
    }
  }
  // Just asks for the closing. connected_ and paired_ change when the server reports the
  // disconnect, so a script that depends on it should follow with "wait disconnected".
  server_->drop();
  return true;
}

// Sends text without parsing it and asks for a connection but no pairing, so it can be used to try
// a plugin with malformed or early messages. Nothing stored here changes, whatever the text says.
bool TouchPortalSim::send_raw(const std::vector<std::string>& args) {
  const auto text = sims::join(args, " ");
  if (text.find('\n') != std::string::npos) {
    out_.error("a line sent to the plugin cannot hold a newline; it ends the message");
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    if (!connected_) {
      out_.error("no plugin is connected; not sent");
      return false;
    }
  }
  if (options_.raw) out_.line(fmt::format(">> {}", sims::printable(text)));
  // Passes a copy, as the text is printed again below. It bypasses send(), which takes JSON.
  server_->send(text);
  out_.line(fmt::format("-> raw line {}", quote(text)));
  return true;
}

bool TouchPortalSim::show(const std::vector<std::string>& args) {
  const auto& what = args[0];
  // Held for the whole listing, so the lines show one moment and no update falls between them.
  std::lock_guard lock(mutex_);
  if (what == "states") {
    // "(default)" means the plugin has sent no update for the state; a first update that repeats
    // the default value removes the mark.
    for (const auto& state : entry_.states) {
      out_.line(fmt::format("  {} = {}{}", state.id, quote(states_[state.id]),
                            states_updated_.contains(state.id) ? "" : " (default)"));
    }
    for (const auto& [id, value] : created_states_) {
      out_.line(fmt::format("  {} = {} (created by the plugin)", id, quote(value)));
    }
  } else if (what == "settings") {
    // The values live in settings_ and the read-only flag in entry_, so the two are joined by
    // name.
    for (const auto& setting : entry_.settings) {
      for (const auto& [name, value] : settings_) {
        if (name == setting.name) {
          out_.line(fmt::format("  {} = {}{}", quote(name), quote(value),
                                setting.read_only ? " (read-only)" : ""));
        }
      }
    }
  } else if (what == "choices") {
    for (const auto& [id, list] : choices_) {
      out_.line(fmt::format("  {} = {}{}", id, quote_list(list),
                            choices_updated_.contains(id) ? "" : " (entry.tp)"));
    }
  } else if (what == "actions") {
    for (const auto& action : entry_.actions) {
      std::vector<std::string> fields;
      for (const auto& field : action.fields) {
        fields.push_back(
            fmt::format("{}={}", short_field(action, field.id), quote(field.default_value)));
      }
      out_.line(fmt::format("  {}{}{}{}", action.id, action.hold_capable ? " (hold)" : "",
                            fields.empty() ? "" : " ", sims::join(fields, " ")));
    }
  } else if (what == "notifications") {
    for (const auto& notification : notifications_.all()) {
      out_.line(
          fmt::format("  {}{}", describe(notification), notification.handled ? " (handled)" : ""));
    }
  } else if (what == "status") {
    // paired_ is tested first because a paired plugin is connected too.
    out_.line(fmt::format("  plugin {}", paired_      ? "paired"
                                         : connected_ ? "connected, not paired"
                                                      : "not connected"));
    out_.line(fmt::format("  unchanged updates {}", unchanged_updates_));
  } else {
    out_.error("usage: show states|settings|choices|actions|notifications|status");
    return false;
  }
  return true;
}

// Resolves names first, so a misspelt one fails at once instead of waiting, then gives wait_for a
// condition to test. Each condition takes mutex_ itself and captures its values by copy.
bool TouchPortalSim::wait(sims::CommandLoop& commands, const std::vector<std::string>& args) {
  const auto& what = args[0];
  auto usage = [&] {
    out_.error(
        "usage: wait paired|connected|disconnected | wait state STATE VALUE | wait setting NAME "
        "VALUE | "
        "wait choices FIELD [VALUE...] | wait notification NOTIFICATION");
    return false;
  };
  if (what == "paired" || what == "connected" || what == "disconnected") {
    if (args.size() != 1) return usage();
    return commands.wait_for(
        what == "paired"
            ? "the plugin to pair"
            : "the plugin to " + std::string(what == "connected" ? "connect" : "disconnect"),
        [this, what] {
          std::lock_guard lock(mutex_);
          return what == "paired" ? paired_ : what == "connected" ? connected_ : !connected_;
        });
  }
  if (what == "state" && args.size() == 3) {
    // Looked up in entry.tp, so this form of wait covers declared states and not those the plugin
    // created.
    const auto* state = found_or_print(find_state(entry_, args[1]), out_);
    if (state == nullptr) return false;
    const auto& value = args[2];
    return commands.wait_for(
        fmt::format("state {} = {}", state->id, quote(value)), [this, state, value] {
          std::lock_guard lock(mutex_);
          // Needs an update from the plugin as well as the right value. If the default is "off",
          // waiting for "off" is not satisfied until the plugin has sent it.
          return states_updated_.contains(state->id) && states_[state->id] == value;
        });
  }
  if (what == "setting" && args.size() == 3) {
    const auto* setting = found_or_print(find_setting(entry_, args[1]), out_);
    if (setting == nullptr) return false;
    const auto& value = args[2];
    return commands.wait_for(fmt::format("setting {} = {}", quote(setting->name), quote(value)),
                             [this, setting, value] {
                               std::lock_guard lock(mutex_);
                               // Unlike a state, a setting counts by its value alone, so a
                               // default, or a value from the set command, satisfies this without
                               // word from the plugin.
                               for (const auto& [n, v] : settings_) {
                                 if (n == setting->name) return v == value;
                               }
                               return false;
                             });
  }
  if (what == "notification" && args.size() == 2) {
    const std::string name = args[1];
    // The name cannot be resolved up front, since the notification may not exist yet, so it is
    // looked up anew at each test. A name that is still unknown, or ambiguous, counts as not
    // there.
    return commands.wait_for(fmt::format("notification {}", quote(name)), [this, name] {
      std::lock_guard lock(mutex_);
      const auto found = notifications_.find(name);
      const auto* const* shown = std::get_if<const Notification*>(&found);
      // A handled notification does not count, so after a click this waits until the plugin shows
      // the id again.
      return shown != nullptr && !(*shown)->handled;
    });
  }
  if (what == "choices" && args.size() >= 2) {
    const auto* field = found_or_print(find_choice_field(entry_, args[1]), out_);
    if (field == nullptr) return false;
    // Without values, any list the plugin has sent will do. With values, the list must equal them
    // in number and order: "a b" does not match a list of b, a.
    const std::vector<std::string> expected(args.begin() + 2, args.end());
    const bool any = expected.empty();
    return commands.wait_for(any ? fmt::format("a choice list for {}", field->id)
                                 : fmt::format("choices {} = {}", field->id, quote_list(expected)),
                             [this, field, expected, any] {
                               std::lock_guard lock(mutex_);
                               return choices_updated_.contains(field->id) &&
                                      (any || choices_[field->id] == expected);
                             });
  }
  // Also reached by a known word with the wrong number of arguments, such as "wait state mute".
  return usage();
}

// The two numbers after each help text are the least and most arguments. The handlers index args
// on the strength of the minimum, so lowering one needs a check in its handler.
void TouchPortalSim::add_commands(sims::CommandLoop& commands) {
  commands.add(
      {"press", "press ACTION [FIELD=VALUE...]",
       "run an action as an \"On Press\" button does; unset fields keep entry.tp's default", 1,
       SIZE_MAX, [this](const auto& a) { return press("action", a, 1); }});
  commands.add({"hold", "hold ACTION SECONDS [FIELD=VALUE...]",
                "press a hold-capable action (down), keep it held, release it (up)", 2, SIZE_MAX,
                [this, &commands](const auto& a) {
                  // Parsed before anything is sent, so a bad duration does not leave the plugin
                  // with a press that was never meant.
                  const auto seconds = sims::parse_seconds(a[1]);
                  if (!seconds) {
                    out_.error(fmt::format("{} is not a number of seconds", quote(a[1])));
                    return false;
                  }
                  // Takes the seconds out of the arguments, so press() sees its usual form: "mute
                  // 2 level=5" becomes "mute level=5". The same list serves down and up, so both
                  // name the same fields.
                  std::vector<std::string> fields{a[0]};
                  fields.insert(fields.end(), a.begin() + 2, a.end());
                  // A refused down, for instance with no plugin paired, ends the command before
                  // the pause.
                  if (!press("down", fields, 1)) return false;
                  if (!commands.sleep(sims::Seconds(*seconds))) return false;
                  return press("up", fields, 1);
                }});
  commands.add({"down", "down ACTION [FIELD=VALUE...]", "finger down on a hold-capable action", 1,
                SIZE_MAX, [this](const auto& a) { return press("down", a, 1); }});
  commands.add({"up", "up ACTION [FIELD=VALUE...]", "finger up from a hold-capable action", 1,
                SIZE_MAX, [this](const auto& a) { return press("up", a, 1); }});
  commands.add({"set", "set SETTING VALUE",
                "change a setting as the user saving the settings page does", 2, 2,
                [this](const auto& a) { return set_setting(a); }});
  commands.add({"click", "click [NOTIFICATION [OPTION]]",
                "click an option of a notification the plugin showed (by default the last one "
                "shown, its first option)",
                0, 2, [this](const auto& a) { return click(a); }});
  commands.add({"close", "close", "send closePlugin, as Touch Portal does when it stops the plugin",
                0, 0, [this](const auto&) { return close(); }});
  commands.add({"drop", "drop", "close the plugin's socket without a word (Touch Portal crashed)",
                0, 0, [this](const auto&) { return drop(); }});
  commands.add({"send", "send TEXT", "send the rest of the line to the plugin as it is, unchecked",
                1, 1, [this](const auto& a) { return send_raw(a); }, true});
  commands.add({"show", "show states|settings|choices|actions|notifications|status",
                "print what Touch Portal has now", 1, 1,
                [this](const auto& a) { return show(a); }});
  commands.add({"wait",
                "wait paired|connected|disconnected|state S V|setting N V|choices F [V...]|"
                "notification N",
                "pause the commands until the plugin has got there (see \"timeout\")", 1, SIZE_MAX,
                [this, &commands](const auto& a) { return wait(commands, a); }});
}

}  // namespace tp_sim
