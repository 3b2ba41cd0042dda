// What tp-sim knows of the plugin: the parts of its entry.tp that Touch Portal acts on (the
// plugin id, actions with their data fields, states and settings), and name look-ups that say
// what entry.tp declares when a name is not there.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tp_sim {

struct DataField {
  std::string id;
  std::string type;
  std::string default_value;
  std::vector<std::string> choices;  // "choice" fields only
};

struct Action {
  std::string id;
  std::string name;
  bool hold_capable = false;  // hasHoldFunctionality
  std::vector<DataField> fields;
};

struct State {
  std::string id;
  std::string type;
  std::string default_value;
  std::vector<std::string> choices;
};

struct Setting {
  std::string name;
  std::string default_value;
  bool read_only = false;
};

struct EntryFile {
  std::string path;
  std::string plugin_id;
  int api = 0;
  int version = 0;
  std::vector<Action> actions;
  std::vector<State> states;
  std::vector<Setting> settings;
};

// Reads and checks the file; throws std::runtime_error saying what is wrong and where.
EntryFile load_entry_file(const std::string& path);

// A look-up: the thing found, or the message that explains why not.
template <typename T>
using Found = std::variant<const T*, std::string>;

// An action by its id, or by the end of its id after a dot ("toggle_mute", "zoom.raise_hand")
// when exactly one action's id ends that way.
Found<Action> find_action(const EntryFile& entry, std::string_view name);
// A data field of `action` by id, or by the end of its id after a dot ("choices").
Found<DataField> find_field(const Action& action, std::string_view name);
// A choice data field of any action, looked up as find_field does.
Found<DataField> find_choice_field(const EntryFile& entry, std::string_view name);
// A state by id or by the end of its id after a dot ("mute").
Found<State> find_state(const EntryFile& entry, std::string_view name);
// A setting by its exact name, or by a case-insensitive start of the name that fits only one.
Found<Setting> find_setting(const EntryFile& entry, std::string_view name);

}  // namespace tp_sim
