/*
 * Loads a plugin's entry.tp from JSON into plain structures and finds actions, fields, states and
 * settings in them by full or shortened name. Loading stops at the first structural error with an
 * exception that says where it is; the lookups instead return either a pointer or a message for
 * the user. The pointers lead into the vectors of the entry passed in, so that entry must outlive
 * them and its vectors must not change meanwhile.
 */
#include "entry_file.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text.hpp"

namespace tp_sim {

using nlohmann::json;

namespace {

// entry.tp is hand-edited in the wild; a file this large is not one.
constexpr std::streamoff MAX_ENTRY_BYTES = 16 << 20;

// Being noreturn, it lets callers use an iterator right after the check that called it, without an
// else branch.
[[noreturn]] void bad(const std::string& where, const std::string& what) {
  throw std::runtime_error(fmt::format("{}: {}", where, what));
}

// A null member counts as missing. An empty string counts as present, so it passes even where the
// member is required.
std::string string_member(const json& object, const char* key, const std::string& where,
                          bool required) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    if (required) bad(where, fmt::format("\"{}\" is missing", key));
    return {};
  }
  if (!it->is_string()) bad(where, fmt::format("\"{}\" is not a string", key));
  return it->get<std::string>();
}

// Data field defaults are strings, numbers or booleans by field type; Touch Portal sends them
// back as text, a switch as "On" or "Off".
std::string default_as_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "On" : "Off";
  // Tested before is_number, which is true for integers as well. Null, arrays and objects match no
  // test and give an empty text.
  if (value.is_number_integer()) return std::to_string(value.get<long long>());
  if (value.is_number()) return fmt::format("{}", value.get<double>());
  return {};
}

// A missing or null list is an empty one, but a single element of the wrong type rejects the file.
std::vector<std::string> string_list(const json& object, const char* key,
                                     const std::string& where) {
  std::vector<std::string> out;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return out;
  if (!it->is_array()) bad(where, fmt::format("\"{}\" is not an array", key));
  for (const auto& item : *it) {
    if (!item.is_string())
      bad(where, fmt::format("\"{}\" holds a value that is not a string", key));
    out.push_back(item.get<std::string>());
  }
  return out;
}

const json& array_member(const json& object, const char* key, const std::string& where) {
  // Static because the function returns a reference, which must stay valid when the member is
  // missing. Otherwise the reference points into object, which the caller has to keep alive.
  static const json empty = json::array();
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return empty;
  if (!it->is_array()) bad(where, fmt::format("\"{}\" is not an array", key));
  return *it;
}

Action read_action(const json& a, const std::string& where) {
  if (!a.is_object()) bad(where, "not an object");
  Action action;
  action.id = string_member(a, "id", where, true);
  // Once the id is known, messages name the action by it, which is easier to find in the file than
  // a position such as actions[3].
  const auto here = fmt::format("action {}", action.id);
  action.name = string_member(a, "name", here, false);
  const auto hold = a.find("hasHoldFunctionality");
  // Anything but the boolean true means no hold, without an error: the string "true" counts as
  // false.
  action.hold_capable = hold != a.end() && hold->is_boolean() && hold->get<bool>();
  const auto& data = array_member(a, "data", here);
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto field_where = fmt::format("{}, data[{}]", here, i);
    if (!data[i].is_object()) bad(field_where, "not an object");
    DataField field;
    field.id = string_member(data[i], "id", field_where, true);
    field.type = string_member(data[i], "type", field_where, false);
    if (const auto d = data[i].find("default"); d != data[i].end())
      field.default_value = default_as_text(*d);
    field.choices = string_list(data[i], "valueChoices", field_where);
    action.fields.push_back(std::move(field));
  }
  return action;
}

State read_state(const json& s, const std::string& where) {
  if (!s.is_object()) bad(where, "not an object");
  State state;
  state.id = string_member(s, "id", where, true);
  const auto here = fmt::format("state {}", state.id);
  state.type = string_member(s, "type", here, false);
  if (const auto d = s.find("default"); d != s.end()) state.default_value = default_as_text(*d);
  state.choices = string_list(s, "valueChoices", here);
  return state;
}

// The declared ids, for messages that say what exists.
template <typename T, typename Key>
std::string declared(const std::vector<T>& items, Key key) {
  std::vector<std::string> names;
  for (const auto& item : items)
    names.push_back(key(item));
  return names.empty() ? "none" : sims::join(names, ", ");
}

// Exact id first, then a unique ".suffix".
template <typename T>
Found<T> find_by_id(const std::vector<T>& items, std::string_view name, std::string_view what,
                    std::string_view owner) {
  // A full pass for exact ids comes first, so an id that is also the ending of another stays
  // reachable: with "mute" and "qb.mute" declared, "mute" finds the first and is not ambiguous.
  for (const auto& item : items) {
    if (item.id == name) return &item;
  }
  const T* match = nullptr;
  std::vector<std::string> matches;
  // The dot makes the match start at a whole part of the id: "mute" finds "qb.mute" but not
  // "qb.unmute".
  const auto suffix = fmt::format(".{}", name);
  for (const auto& item : items) {
    // The size test demands something before the dot. An empty name is excluded, as its suffix
    // would be a bare dot and match any longer id that ends in one.
    if (!name.empty() && item.id.size() > suffix.size() && item.id.ends_with(suffix)) {
      match = &item;
      matches.push_back(item.id);
    }
  }
  if (matches.size() == 1) return match;
  if (matches.size() > 1) {
    return fmt::format("{} {} is ambiguous; it could be {}", what, sims::quote(name),
                       sims::join(matches, ", "));
  }
  return fmt::format("{} declares no {} {}; declared: {}", owner, what, sims::quote(name),
                     declared(items, [](const T& t) { return t.id; }));
}

}  // namespace

EntryFile load_entry_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) bad(path, "cannot be read");
  // The position at the end gives the size, so an oversized file is turned away before it is read;
  // exactly 16 MiB still passes. Seeking back is needed, or the copy below would start at the end.
  in.seekg(0, std::ios::end);
  if (in.tellg() > MAX_ENTRY_BYTES) bad(path, "larger than 16 MiB");
  in.seekg(0);
  std::stringstream content;
  content << in.rdbuf();

  json root;
  try {
    root = json::parse(content.str());
  } catch (const json::exception& e) {
    bad(path, fmt::format("not valid JSON: {}", e.what()));
  }
  if (!root.is_object()) bad(path, "the top level is not an object");

  EntryFile entry;
  entry.path = path;
  entry.plugin_id = string_member(root, "id", path, true);
  // "api" is tried first, and "sdk" counts only while entry.api is still 0: a file with api 7 and
  // sdk 6 gives 7.
  for (const char* key : {"api", "sdk"}) {
    const auto it = root.find(key);
    if (it != root.end() && it->is_number_integer() && entry.api == 0) entry.api = it->get<int>();
  }
  if (const auto v = root.find("version"); v != root.end() && v->is_number_integer()) {
    entry.version = v->get<int>();
  }

  const auto& categories = array_member(root, "categories", path);
  // Actions and states of all categories go into two flat lists, in file order, so lookups need no
  // category.
  for (std::size_t c = 0; c < categories.size(); ++c) {
    const auto where = fmt::format("{}: categories[{}]", path, c);
    if (!categories[c].is_object()) bad(where, "not an object");
    const auto& actions = array_member(categories[c], "actions", where);
    for (std::size_t i = 0; i < actions.size(); ++i) {
      entry.actions.push_back(read_action(actions[i], fmt::format("{}.actions[{}]", where, i)));
    }
    const auto& states = array_member(categories[c], "states", where);
    for (std::size_t i = 0; i < states.size(); ++i) {
      entry.states.push_back(read_state(states[i], fmt::format("{}.states[{}]", where, i)));
    }
  }

  const auto& settings = array_member(root, "settings", path);
  for (std::size_t i = 0; i < settings.size(); ++i) {
    const auto where = fmt::format("{}: settings[{}]", path, i);
    if (!settings[i].is_object()) bad(where, "not an object");
    Setting setting;
    setting.name = string_member(settings[i], "name", where, true);
    if (const auto d = settings[i].find("default"); d != settings[i].end()) {
      setting.default_value = default_as_text(*d);
    }
    const auto ro = settings[i].find("readOnly");
    setting.read_only = ro != settings[i].end() && ro->is_boolean() && ro->get<bool>();
    entry.settings.push_back(std::move(setting));
  }
  return entry;
}

Found<Action> find_action(const EntryFile& entry, std::string_view name) {
  return find_by_id(entry.actions, name, "action", "entry.tp");
}

Found<DataField> find_field(const Action& action, std::string_view name) {
  // Handled apart because the general message would only say that nothing is declared, not that
  // the action takes no data at all.
  if (action.fields.empty()) {
    return fmt::format("action {} has no data fields in entry.tp, so it takes no {}", action.id,
                       sims::quote(name));
  }
  return find_by_id(action.fields, name, "field", fmt::format("action {}", action.id));
}

Found<DataField> find_choice_field(const EntryFile& entry, std::string_view name) {
  // Several actions may share a field id. One copy per id is collected, so a choice field
  // "qb.device" used by two actions is one candidate for "device" and not an ambiguity.
  std::vector<DataField> fields;
  for (const auto& action : entry.actions) {
    for (const auto& field : action.fields) {
      if (field.type != "choice") continue;
      bool seen = false;
      for (const auto& f : fields)
        seen = seen || f.id == field.id;
      if (!seen) fields.push_back(field);
    }
  }
  const auto found = find_by_id(fields, name, "choice field", "entry.tp");
  if (const auto* msg = std::get_if<std::string>(&found)) return *msg;
  // Point into the entry itself, not the local copy.
  const auto& id = std::get<const DataField*>(found)->id;
  for (const auto& action : entry.actions) {
    for (const auto& field : action.fields) {
      if (field.id == id) return &field;
    }
  }
  return std::string("unreachable");
}

Found<State> find_state(const EntryFile& entry, std::string_view name) {
  return find_by_id(entry.states, name, "state", "entry.tp");
}

// Settings have names rather than dotted ids, so the short form is a unique beginning, not an
// ending. With "Port" and "Port range" declared, "Port" matches exactly, "Port r" finds the second
// and "Po" is ambiguous.
Found<Setting> find_setting(const EntryFile& entry, std::string_view name) {
  for (const auto& s : entry.settings) {
    if (s.name == name) return &s;
  }
  const Setting* match = nullptr;
  int count = 0;
  for (const auto& s : entry.settings) {
    if (!name.empty() && sims::istarts_with(s.name, name)) {
      match = &s;
      ++count;
    }
  }
  if (count == 1) return match;
  const auto names = declared(entry.settings, [](const Setting& s) { return sims::quote(s.name); });
  if (count > 1)
    return fmt::format("setting {} is ambiguous; declared: {}", sims::quote(name), names);
  return fmt::format("entry.tp declares no setting {}; declared: {}", sims::quote(name), names);
}

}  // namespace tp_sim
