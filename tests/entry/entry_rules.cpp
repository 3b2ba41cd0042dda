/*
 * Checks one parsed entry.tp and returns each broken rule as a line of text, carrying on after a
 * problem so that one pass reports as many as it can. The constexpr tables give each object's
 * members, JSON types and the API level that introduced them; Checker::run() walks the document
 * from the top and hands every object to members() before looking at its values. Members and
 * values in use raise a needed API level, which is compared with the declared one at the end. Ids,
 * shared data fields and choice lists gather in the Checker during the walk, so repeats and cross
 * references are seen across categories.
 */
#include "entry_rules.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <map>
#include <optional>
#include <string_view>

namespace entry_rules {
namespace {

using nlohmann::json;
using std::string;
using std::string_view;

enum class Type { String, Integer, Number, Boolean, Array, Object, Any };

// One row of an object's table. A member that is present counts towards the needed API level
// through `since`, even when its value has the wrong type; an absent one matters only if
// `required` is set.
struct Member {
  string_view key;
  Type type;
  bool required;
  int since;  // the API level that introduced the member
};

// "sdk" and "api" are both optional here because a file declares its level with one or the other;
// check_level() reports a file that has neither.
constexpr std::array TOP{
    Member{"sdk", Type::Integer, false, 1},
    Member{"api", Type::Integer, false, 7},
    Member{"version", Type::Integer, true, 1},
    Member{"name", Type::String, true, 1},
    Member{"id", Type::String, true, 1},
    Member{"configuration", Type::Object, false, 1},
    Member{"plugin_start_cmd", Type::String, false, 1},
    Member{"plugin_start_cmd_windows", Type::String, false, 4},
    Member{"plugin_start_cmd_mac", Type::String, false, 4},
    Member{"plugin_start_cmd_linux", Type::String, false, 4},
    Member{"categories", Type::Array, true, 1},
    Member{"settings", Type::Array, false, 3},
    Member{"settingsDescription", Type::String, false, 10},
};
constexpr std::array CONFIGURATION{
    Member{"colorDark", Type::String, false, 1},
    Member{"colorLight", Type::String, false, 1},
    Member{"parentCategory", Type::String, false, 7},
};
// "default" is a string for every type of setting, so setting() has to parse it before it can
// compare a number with minValue and maxValue.
constexpr std::array SETTING{
    Member{"name", Type::String, true, 3},         Member{"type", Type::String, true, 3},
    Member{"default", Type::String, false, 3},     Member{"maxLength", Type::Number, false, 3},
    Member{"isPassword", Type::Boolean, false, 3}, Member{"minValue", Type::Number, false, 3},
    Member{"maxValue", Type::Number, false, 3},    Member{"readOnly", Type::Boolean, false, 3},
    Member{"tooltip", Type::Object, false, 7},     Member{"choices", Type::Array, false, 10},
};
constexpr std::array TOOLTIP{
    Member{"title", Type::String, false, 7},
    Member{"body", Type::String, true, 7},
    Member{"docUrl", Type::String, false, 7},
};
// The three required arrays may be empty as far as this table goes. category() separately asks for
// at least one action, event or connector.
constexpr std::array CATEGORY{
    Member{"id", Type::String, true, 1},         Member{"name", Type::String, true, 1},
    Member{"imagepath", Type::String, false, 1}, Member{"actions", Type::Array, true, 1},
    Member{"events", Type::Array, true, 1},      Member{"states", Type::Array, true, 1},
    Member{"connectors", Type::Array, false, 4}, Member{"subCategories", Type::Array, false, 7},
};
constexpr std::array SUB_CATEGORY{
    Member{"id", Type::String, true, 7},
    Member{"name", Type::String, true, 7},
    Member{"imagepath", Type::String, false, 7},
};
// "execution_cmd" is optional here because only actions of type "execute" need it, which action()
// checks. Translated names and formats such as name_nl are not listed; members() lets them through
// for actions.
constexpr std::array ACTION{
    Member{"id", Type::String, true, 1},
    Member{"name", Type::String, true, 1},
    Member{"prefix", Type::String, true, 1},
    Member{"type", Type::String, true, 1},
    Member{"executionType", Type::String, false, 1},
    Member{"execution_cmd", Type::String, false, 1},
    Member{"description", Type::String, false, 1},
    Member{"tryInline", Type::Boolean, false, 1},
    Member{"format", Type::String, false, 1},
    Member{"hasHoldFunctionality", Type::Boolean, false, 3},
    Member{"data", Type::Array, false, 1},
    Member{"lines", Type::Object, false, 7},
    Member{"subCategoryId", Type::String, false, 7},
};
// "default" is Any because its JSON type depends on the field's "type"; data_field() makes that
// check.
constexpr std::array DATA_FIELD{
    Member{"id", Type::String, true, 1},           Member{"type", Type::String, true, 1},
    Member{"label", Type::String, true, 1},        Member{"default", Type::Any, true, 1},
    Member{"valueChoices", Type::Array, false, 1}, Member{"allowDecimals", Type::Boolean, false, 2},
    Member{"minValue", Type::Number, false, 3},    Member{"maxValue", Type::Number, false, 3},
    Member{"extensions", Type::Array, false, 2},
};
constexpr std::array LINE_LIST_ENTRY{
    Member{"language", Type::String, true, 7},
    Member{"data", Type::Array, true, 7},
    Member{"suggestions", Type::Object, false, 7},
};
constexpr std::array LINE{Member{"lineFormat", Type::String, true, 7}};
constexpr std::array STATE{
    Member{"id", Type::String, true, 1},           Member{"type", Type::String, true, 1},
    Member{"desc", Type::String, true, 1},         Member{"default", Type::String, true, 1},
    Member{"valueChoices", Type::Array, false, 1}, Member{"parentGroup", Type::String, false, 6},
};
// "valueChoices" is required for text events too; they satisfy it with an empty array, which
// event() refuses only for choice events.
constexpr std::array EVENT{
    Member{"id", Type::String, true, 1},           Member{"name", Type::String, true, 1},
    Member{"format", Type::String, true, 1},       Member{"type", Type::String, true, 1},
    Member{"valueType", Type::String, true, 1},    Member{"valueChoices", Type::Array, true, 1},
    Member{"valueStateId", Type::String, true, 1}, Member{"subCategoryId", Type::String, false, 7},
    Member{"localstates", Type::Array, false, 10},
};

// A value a string member may take. A value can be newer than its member: "valueType" dates from
// level 1, but its value "text" needs level 7.
struct Allowed {
  string_view value;
  int since;
};
constexpr std::array ACTION_TYPES{Allowed{"communicate", 1}, Allowed{"execute", 1}};
constexpr std::array DATA_TYPES{Allowed{"text", 1},   Allowed{"number", 1}, Allowed{"switch", 1},
                                Allowed{"choice", 1}, Allowed{"file", 1},   Allowed{"folder", 1},
                                Allowed{"color", 1}};
constexpr std::array STATE_TYPES{Allowed{"choice", 1}, Allowed{"text", 2}};
constexpr std::array SETTING_TYPES{
    Allowed{"text", 3},    Allowed{"number", 3}, Allowed{"multiline", 10}, Allowed{"switch", 10},
    Allowed{"choice", 10}, Allowed{"file", 10},  Allowed{"folder", 10}};
constexpr std::array EVENT_VALUE_TYPES{Allowed{"choice", 1}, Allowed{"text", 7}};
constexpr std::array PARENT_CATEGORIES{
    Allowed{"audio", 7},          Allowed{"streaming", 7},     Allowed{"content", 7},
    Allowed{"homeautomation", 7}, Allowed{"social", 7},        Allowed{"games", 7},
    Allowed{"misc", 7},           Allowed{"conferencing", 10}, Allowed{"office", 10},
    Allowed{"system", 10},        Allowed{"tools", 10},        Allowed{"transport", 10},
    Allowed{"input", 10}};

bool has_type(const json& value, Type type) {
  switch (type) {
    case Type::String:
      return value.is_string();
    // True for signed and unsigned integers but not for floating point, so a version written as
    // 3.0 is refused although its value is whole.
    case Type::Integer:
      return value.is_number_integer();
    case Type::Number:
      return value.is_number();
    case Type::Boolean:
      return value.is_boolean();
    case Type::Array:
      return value.is_array();
    case Type::Object:
      return value.is_object();
    case Type::Any:
      return true;
  }
  // Reached only by a value outside the enumerators, since each of them returns from the switch.
  return false;
}

// The wording completes the sentence "... is not ..." in members(). The views point at string
// literals, so they stay valid after the return.
string_view type_name(Type type) {
  switch (type) {
    case Type::String:
      return "a string";
    case Type::Integer:
      return "a whole number";
    case Type::Number:
      return "a number";
    case Type::Boolean:
      return "true or false";
    case Type::Array:
      return "an array";
    case Type::Object:
      return "an object";
    case Type::Any:
      return "anything";
  }
  return "?";
}

string lower(string_view text) {
  string out(text);
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // a plain char above 127 may be.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Holds the state of one walk over one document. Nothing is reset between calls, so a second run()
// on the same object would report every id as a repeat; problems() builds a new Checker for each
// call.
class Checker {
 public:
  explicit Checker(std::set<string> filled) : filled_(std::move(filled)) {}

  std::vector<string> run(const json& entry) {
    // The value() call further down throws on anything but an object, so the walk ends here.
    if (!entry.is_object()) {
      fail("entry.tp", "is not a JSON object");
      return problems_;
    }
    members(entry, TOP, "entry.tp");
    check_level(entry);
    // Has to be set before the categories are walked, because prefixed() compares every id with
    // it. Without a plugin id it stays empty, and each id given to prefixed() is then reported as
    // well.
    plugin_id_ = entry.value("id", "");
    // A configuration of the wrong type was already reported by members(), so it is passed over
    // here without a second line. The settings and categories below follow the same pattern.
    if (const auto c = entry.find("configuration"); c != entry.end() && c->is_object())
      configuration(*c);
    if (const auto s = entry.find("settings"); s != entry.end() && s->is_array()) {
      // Setting names have a set of their own, so a setting may share its name with an id
      // elsewhere in the file.
      std::set<string> names;
      for (std::size_t i = 0; i < s->size(); ++i)
        setting((*s)[i], "settings[" + std::to_string(i) + "]", names);
    }
    if (const auto cats = entry.find("categories"); cats != entry.end() && cats->is_array()) {
      if (cats->empty()) fail("categories", "is empty");
      for (std::size_t i = 0; i < cats->size(); ++i)
        category((*cats)[i], "categories[" + std::to_string(i) + "]");
      // Events may name states of any category, so they are checked once all are known.
      for (const auto& link : event_states_)
        event_state(link);
    }
    // Level 0 means that no level could be read, which has its own report, so the comparison is
    // left out. With "sdk" 6 and a "subCategories" member, needed_level_ is 7 and the line names
    // that member.
    if (level_ > 0 && needed_level_ > level_)
      fail("entry.tp", "declares API " + std::to_string(level_) + " but uses " + needed_feature_ +
                           " from API " + std::to_string(needed_level_));
    return problems_;
  }

 private:
  void fail(const string& where, const string& what) { problems_.push_back(where + ": " + what); }

  void need(int since, const string& feature) {
    // The strict comparison keeps the first feature met at the highest level: after levels 3, 7
    // and 7 the feature named is the first of the two from 7.
    if (since > needed_level_) {
      needed_level_ = since;
      needed_feature_ = feature;
    }
  }

  // Compares an object with its table in two passes: the table's rows find missing and mistyped
  // members, then the object's own keys find unknown ones. Any non-empty `localized` switches
  // translated names on; its text is not used. Callers must still test is_object() before reading
  // members themselves, as a non-object is only reported here.
  template <std::size_t N>
  void members(const json& object, const std::array<Member, N>& table, const string& where,
               string_view localized = {}) {
    if (!object.is_object()) {
      fail(where, "is not an object");
      return;
    }
    for (const auto& m : table) {
      const auto found = object.find(string(m.key));
      if (found == object.end()) {
        if (m.required) fail(where, "lacks required member \"" + string(m.key) + "\"");
        continue;
      }
      need(m.since, "\"" + string(m.key) + "\"");
      if (!has_type(*found, m.type))
        fail(where, "\"" + string(m.key) + "\" is not " + string(type_name(m.type)));
    }
    for (const auto& [key, value] : object.items()) {
      // The projection compares the key with each row's `key`, so no Member has to be built for
      // the search.
      const bool known = std::ranges::find(table, string_view(key), &Member::key) != table.end();
      // name_nl, format_de, ...: translations of a member the table knows.
      const bool translation =
          !localized.empty() && std::ranges::any_of(std::array{"name_", "format_"}, [&](auto p) {
            // Something must follow the prefix and the value must be a string: "name_nl" with text
            // passes, while a bare "name_" is reported as unknown.
            return key.starts_with(p) && key.size() > string_view(p).size() && value.is_string();
          });
      if (!known && !translation) fail(where, "unknown member \"" + key + "\" (misspelt?)");
    }
  }

  // Checks a string member against its allowed values and counts the level of the value found. It
  // relies on members() having run on the same object first, because a missing or non-string value
  // passes here without a report.
  template <std::size_t N>
  void one_of(const json& object, string_view key, const std::array<Allowed, N>& allowed,
              const string& where) {
    const auto found = object.find(string(key));
    if (found == object.end() || !found->is_string()) return;
    const auto& value = found->get_ref<const string&>();
    const auto match = std::ranges::find(allowed, string_view(value), &Allowed::value);
    if (match == allowed.end()) {
      fail(where, "\"" + string(key) + "\" is \"" + value + "\", which Touch Portal does not know");
      return;
    }
    // The value's level comes on top of the member's: "parentCategory" needs 7, but "conferencing"
    // in it raises the needed level to 10.
    need(match->since, "\"" + string(key) + "\": \"" + value + "\"");
  }

  // Reads the declared level into level_, with "api" taking precedence over "sdk". A level
  // declared under the wrong key is reported but still stored, so run() can go on to compare it
  // with the features used.
  void check_level(const json& entry) {
    const auto api = entry.find("api");
    const auto sdk = entry.find("sdk");
    if (api != entry.end() && api->is_number_integer()) {
      level_ = api->get<int>();
      if (level_ < 7) fail("entry.tp", "\"api\" exists from API 7; below it declare \"sdk\"");
    } else if (sdk != entry.end() && sdk->is_number_integer()) {
      level_ = sdk->get<int>();
      if (level_ >= 7) fail("entry.tp", "API 7 and later are declared with \"api\"");
    } else if (api == entry.end() && sdk == entry.end()) {
      fail("entry.tp", "declares no API level (\"api\", or \"sdk\" below 7)");
    }
    // A negative level also fails the comparison in run() that asks for a level above 0, so no
    // feature is measured against it.
    if (level_ < 0) fail("entry.tp", "negative API level");
  }

  // Prefixed with the plugin id, and dotted words of letters, digits, '_' and '-': no spaces or
  // other characters that a user's page would have to keep verbatim.
  void prefixed(const string& id, const string& where) {
    // Letter case is ignored: plugin id "QuellBox" accepts "quellbox.action.x". The added dot
    // makes the prefix end at a whole word, so "quellboxer.x" does not pass.
    if (plugin_id_.empty() || !lower(id).starts_with(lower(plugin_id_) + "."))
      fail(where, "id \"" + id + "\" does not start with the plugin id \"" + plugin_id_ + ".\"");
    const auto word_char = [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; };
    // The emptiness test must come first, since front() and back() are undefined on an empty
    // string. "quellbox..mute" has the right prefix but fails here on its empty word.
    bool well_formed =
        !id.empty() && id.front() != '.' && id.back() != '.' && id.find("..") == string::npos;
    well_formed = well_formed && std::ranges::all_of(
                                     id, [&](unsigned char c) { return c == '.' || word_char(c); });
    if (!well_formed)
      fail(where, "id \"" + id + "\" is not dotted words of letters, digits, '_' and '-'");
  }

  // Adds `id` to `seen`, reporting a repeat.
  void unique(std::set<string>& seen, const string& id, const string& kind, const string& where) {
    // insert() leaves the set unchanged on a repeat and returns false in `second`, so a third use
    // of the same id is reported again.
    if (!seen.insert(id).second) fail(where, kind + " \"" + id + "\" is declared twice");
  }

  void configuration(const json& c) {
    members(c, CONFIGURATION, "configuration");
    one_of(c, "parentCategory", PARENT_CATEGORIES, "configuration");
    for (const auto key : {"colorDark", "colorLight"}) {
      const auto colour = c.find(key);
      if (colour == c.end() || !colour->is_string()) continue;
      const auto& text = colour->get_ref<const string&>();
      // The length is tested first, which keeps text[0] and begin() + 1 within the string: 7
      // characters are '#' and six hex digits in either case. "blue" has 4 and stops at the
      // length.
      const bool hex = text.size() == 7 && text[0] == '#' &&
                       std::all_of(text.begin() + 1, text.end(),
                                   [](unsigned char ch) { return std::isxdigit(ch) != 0; });
      if (!hex) fail("configuration", string("\"") + key + "\" is not #RRGGBB");
    }
  }

  // Turns a setting's default into a number only if the whole text is one: "30" gives 30, while
  // "30s" stops before the 's' and gives nothing, as do "thirty" and an empty string. from_chars
  // does not depend on the locale.
  static std::optional<double> number_text(const string& text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
  }

  void setting(const json& s, const string& index, std::set<string>& names) {
    // Adds the name to the path when there is a usable one, for instance "settings[0] (Name)".
    // contains() has to come before s["name"], because operator[] on a const json is undefined for
    // a missing key.
    const string where = s.is_object() && s.contains("name") && s["name"].is_string()
                             ? index + " (" + s["name"].get<string>() + ")"
                             : index;
    members(s, SETTING, where);
    // members() has already reported the non-object; the find() and value() calls below are meant
    // for objects, and value() would throw.
    if (!s.is_object()) return;
    one_of(s, "type", SETTING_TYPES, where);
    if (s.contains("name") && s["name"].is_string())
      unique(names, s["name"].get<string>(), "setting", where);
    if (const auto t = s.find("tooltip"); t != s.end() && t->is_object())
      members(*t, TOOLTIP, where + ".tooltip");
    const auto type = s.value("type", "");
    const auto def = s.find("default");
    // Only a text default is parsed; a missing one is allowed and a non-string was reported by
    // members(). Both limits are inclusive: with minValue 1 a default of "1" passes and "0" is
    // reported.
    if (type == "number" && def != s.end() && def->is_string()) {
      const auto value = number_text(def->get<string>());
      if (!value) {
        fail(where, "default \"" + def->get<string>() + "\" is not a number");
      } else {
        if (s.contains("minValue") && s["minValue"].is_number() &&
            *value < s["minValue"].get<double>())
          fail(where, "default is below minValue");
        if (s.contains("maxValue") && s["maxValue"].is_number() &&
            *value > s["maxValue"].get<double>())
          fail(where, "default is above maxValue");
      }
    }
    // The length is compared as a double because the table lets maxLength be any number. A default
    // exactly as long as maxLength passes.
    if (type == "text" && def != s.end() && def->is_string() && s.contains("maxLength") &&
        s["maxLength"].is_number() &&
        static_cast<double>(def->get_ref<const string&>().size()) > s["maxLength"].get<double>())
      fail(where, "default is longer than maxLength");
  }

  // Checks a category in dependency order: the sub-category ids are collected first, because
  // actions and events are checked against them.
  void category(const json& c, const string& index) {
    const string where = c.is_object() && c.contains("id") && c["id"].is_string()
                             ? index + " (" + c["id"].get<string>() + ")"
                             : index;
    members(c, CATEGORY, where);
    if (!c.is_object()) return;
    if (c.contains("id") && c["id"].is_string()) {
      // Categories and sub-categories share one set for the whole file, so a sub-category may not
      // reuse the id of any category.
      unique(category_ids_, c["id"].get<string>(), "category or sub-category id", where);
      prefixed(c["id"].get<string>(), where);
    }
    std::set<string> subs;
    if (const auto list = c.find("subCategories"); list != c.end() && list->is_array()) {
      for (std::size_t i = 0; i < list->size(); ++i) {
        const auto& sub = (*list)[i];
        const string sub_where = where + ".subCategories[" + std::to_string(i) + "]";
        members(sub, SUB_CATEGORY, sub_where);
        // members() has reported the missing or mistyped id. The sub-category then stays out of
        // `subs`, so references to it are reported too.
        if (!sub.is_object() || !sub.contains("id") || !sub["id"].is_string()) continue;
        const auto id = sub["id"].get<string>();
        unique(category_ids_, id, "category or sub-category id", sub_where);
        prefixed(id, sub_where);
        subs.insert(id);
      }
    }
    // Counts the entries of the three arrays together, so one action is enough and empty arrays
    // add nothing. States are not counted: a category with states alone is reported.
    std::size_t offered = 0;
    for (const auto key : {"actions", "events", "connectors"})
      if (c.contains(key) && c[key].is_array()) offered += c[key].size();
    if (offered == 0) fail(where, "holds no action, event or connector");
    if (const auto list = c.find("actions"); list != c.end() && list->is_array())
      for (std::size_t i = 0; i < list->size(); ++i)
        action((*list)[i], where + ".actions[" + std::to_string(i) + "]", subs);
    if (const auto list = c.find("states"); list != c.end() && list->is_array())
      for (std::size_t i = 0; i < list->size(); ++i)
        state((*list)[i], where + ".states[" + std::to_string(i) + "]");
    if (const auto list = c.find("events"); list != c.end() && list->is_array())
      for (std::size_t i = 0; i < list->size(); ++i)
        event((*list)[i], where + ".events[" + std::to_string(i) + "]", subs);
  }

  // `subs` holds only the ids of the category that contains the object, so a reference to another
  // category's sub-category is reported. Having no reference is allowed.
  void sub_category_ref(const json& object, const std::set<string>& subs, const string& where) {
    const auto ref = object.find("subCategoryId");
    if (ref == object.end() || !ref->is_string()) return;
    if (!subs.contains(ref->get<string>()))
      fail(where,
           "subCategoryId \"" + ref->get<string>() + "\" names no sub-category of its category");
  }

  // Every {$id$} in `line` must name one of `fields`.
  void placeholders(const string& line, const std::set<string>& fields, const string& where) {
    for (std::size_t at = line.find("{$"); at != string::npos; at = line.find("{$", at)) {
      // The search starts behind the opening "{$", so its '$' cannot serve as the end: "{$}"
      // counts as unclosed. It also keeps `end` at or after at + 2, without which the length below
      // would wrap around.
      const auto end = line.find("$}", at + 2);
      if (end == string::npos) {
        fail(where, "\"" + line + "\" has an unclosed {$");
        return;
      }
      // For "Mute: {$a$}", at is 6 and end is 9, so the id is the 1 character from position 8,
      // "a", and the search goes on at 11.
      const auto id = line.substr(at + 2, end - at - 2);
      if (!fields.contains(id))
        fail(where, "placeholder {$" + id + "$} names no data field of this action");
      at = end + 2;
    }
  }

  // Checks an action's "lines" object; the caller has made sure that it is one. An unknown key is
  // reported and its list is still checked like the others.
  void lines(const json& l, const std::set<string>& fields, const string& where) {
    for (const auto& [key, list] : l.items()) {
      const string list_where = where + ".lines." + key;
      if (key != "action" && key != "onhold")
        fail(list_where, "is neither \"action\" nor \"onhold\"");
      if (!list.is_array()) {
        fail(list_where, "is not an array");
        continue;
      }
      // Stays false for an empty list, which therefore gets the report about the missing "default"
      // entry below.
      bool has_default = false;
      for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& language = list[i];
        const string entry_where = list_where + "[" + std::to_string(i) + "]";
        members(language, LINE_LIST_ENTRY, entry_where);
        if (!language.is_object()) continue;
        has_default = has_default || language.value("language", "") == "default";
        const auto data = language.find("data");
        if (data == language.end() || !data->is_array()) continue;
        // The number of lines is checked for each language entry by itself. Entries of a wrong
        // count still have each of their lines checked.
        if (data->empty() || data->size() > 8) fail(entry_where, "needs 1 to 8 lines");
        for (std::size_t j = 0; j < data->size(); ++j) {
          const string line_where = entry_where + ".data[" + std::to_string(j) + "]";
          members((*data)[j], LINE, line_where);
          if ((*data)[j].is_object() && (*data)[j].contains("lineFormat") &&
              (*data)[j]["lineFormat"].is_string())
            placeholders((*data)[j]["lineFormat"].get<string>(), fields, line_where);
        }
      }
      if (!has_default) fail(list_where, "has no \"default\" language entry, so nothing renders");
    }
  }

  void data_field(const json& d, const string& where) {
    members(d, DATA_FIELD, where);
    if (!d.is_object()) return;
    one_of(d, "type", DATA_TYPES, where);
    const auto type = d.value("type", "");
    const auto def = d.find("default");
    if (def != d.end()) {
      // Number and switch fields need a JSON number and boolean; every other type, known or not,
      // needs a string. A choice field with default 1 is therefore reported.
      const bool ok = type == "number"   ? def->is_number()
                      : type == "switch" ? def->is_boolean()
                                         : def->is_string();
      if (!ok) fail(where, "default has the wrong JSON type for a " + type + " field");
    }
    if (type != "choice") return;
    const auto choices = d.find("valueChoices");
    if (choices == d.end() || !choices->is_array()) {
      fail(where, "a choice field needs \"valueChoices\"");
      return;
    }
    // all_of is true for an empty list, so emptiness is left to the checks below.
    if (!std::ranges::all_of(*choices, [](const json& c) { return c.is_string(); }))
      fail(where, "valueChoices holds a non-string");
    if (def == d.end() || !def->is_string()) return;
    const auto id = d.value("id", "");
    // The exception needs both an empty list and an id named by the caller. A listed field that
    // ships choices follows the ordinary rule below.
    if (choices->empty() && filled_.contains(id)) {
      if (!def->get_ref<const string&>().empty())
        fail(where, "a list filled at run time starts empty, with an empty default");
      return;
    }
    // An empty list outside the exception always ends up here, since nothing can be found in it;
    // even an empty default is then reported.
    if (std::ranges::find(*choices, *def) == choices->end())
      fail(where, "default \"" + def->get<string>() + "\" is not among valueChoices");
  }

  void action(const json& a, const string& index, const std::set<string>& subs) {
    const string where = a.is_object() && a.contains("id") && a["id"].is_string()
                             ? index + " (" + a["id"].get<string>() + ")"
                             : index;
    members(a, ACTION, where, "localized");
    if (!a.is_object()) return;
    one_of(a, "type", ACTION_TYPES, where);
    if (a.value("type", "") == "execute" && !a.contains("execution_cmd"))
      fail(where, "an execute action needs \"execution_cmd\"");
    if (a.contains("id") && a["id"].is_string()) {
      unique(action_ids_, a["id"].get<string>(), "action id", where);
      prefixed(a["id"].get<string>(), where);
    }
    sub_category_ref(a, subs, where);
    // Filled from "data" before the formats and lines are read, since placeholders() may only
    // accept fields of this action.
    std::set<string> fields;
    if (const auto data = a.find("data"); data != a.end() && data->is_array()) {
      for (std::size_t i = 0; i < data->size(); ++i) {
        const auto& d = (*data)[i];
        const string field_where = where + ".data[" + std::to_string(i) + "]";
        data_field(d, field_where);
        if (!d.is_object() || !d.contains("id") || !d["id"].is_string()) continue;
        const auto id = d["id"].get<string>();
        // A repeat inside one action is reported even when both definitions are identical, unlike
        // the same id in two actions.
        if (!fields.insert(id).second)
          fail(field_where, "data id \"" + id + "\" repeats in this action");
        prefixed(id, field_where);
        // One id in several actions is allowed only for identical definitions.
        const auto [other, fresh] = data_fields_.emplace(id, d);
        // emplace() keeps the definition met first, so each later one is compared with that. The
        // whole object counts: a different label alone is enough for a report.
        if (!fresh && other->second != d)
          fail(field_where, "data id \"" + id + "\" is declared elsewhere with another definition");
      }
    }
    // Translated formats carry placeholders as well, so "format_de" is held to the same fields as
    // "format".
    for (const auto& [key, value] : a.items())
      if ((key == "format" || key.starts_with("format_")) && value.is_string())
        placeholders(value.get<string>(), fields, where + "." + key);
    if (const auto l = a.find("lines"); l != a.end() && l->is_object()) lines(*l, fields, where);
  }

  void state(const json& s, const string& index) {
    const string where = s.is_object() && s.contains("id") && s["id"].is_string()
                             ? index + " (" + s["id"].get<string>() + ")"
                             : index;
    members(s, STATE, where);
    if (!s.is_object()) return;
    one_of(s, "type", STATE_TYPES, where);
    if (s.contains("id") && s["id"].is_string()) {
      unique(state_ids_, s["id"].get<string>(), "state id", where);
      prefixed(s["id"].get<string>(), where);
      // Recorded before the checks below can return, so event_state() has something to compare
      // with. emplace() keeps the first list when a state id is declared twice.
      if (s.value("type", "") == "choice" && s.contains("valueChoices"))
        state_choices_.emplace(s["id"].get<string>(), s["valueChoices"]);
    }
    if (s.value("type", "") != "choice") return;
    const auto choices = s.find("valueChoices");
    if (choices == s.end() || !choices->is_array() || choices->empty()) {
      fail(where, "a choice state needs a non-empty \"valueChoices\"");
      return;
    }
    if (!std::ranges::all_of(*choices, [](const json& c) { return c.is_string(); }))
      fail(where, "valueChoices holds a non-string");
    // Compares JSON values, so a default that is not a string cannot match a string choice. dump()
    // prints it whatever its type.
    if (s.contains("default") && std::ranges::find(*choices, s["default"]) == choices->end())
      fail(where, "default " + s["default"].dump() + " is not among valueChoices");
  }

  void event(const json& e, const string& index, const std::set<string>& subs) {
    const string where = e.is_object() && e.contains("id") && e["id"].is_string()
                             ? index + " (" + e["id"].get<string>() + ")"
                             : index;
    members(e, EVENT, where);
    if (!e.is_object()) return;
    one_of(e, "valueType", EVENT_VALUE_TYPES, where);
    // A "type" that is not a string differs from "communicate" too and is reported here; a missing
    // one was reported by members().
    if (e.contains("type") && e["type"] != "communicate")
      fail(where, "\"type\" must be communicate");
    if (e.contains("id") && e["id"].is_string()) {
      unique(event_ids_, e["id"].get<string>(), "event id", where);
      prefixed(e["id"].get<string>(), where);
    }
    sub_category_ref(e, subs, where);
    if (const auto f = e.find("format"); f != e.end() && f->is_string()) {
      const auto& format = f->get_ref<const string&>();
      const auto first = format.find("$val");
      // The second search starts one past the first hit. In "When $val is $val" the hits are at 5
      // and 13, so the format is refused, as is one without $val.
      if (first == string::npos || format.find("$val", first + 1) != string::npos)
        fail(where, "format \"" + format + "\" must hold $val once, where the value is picked");
    }
    const auto choices = e.find("valueChoices");
    const bool choice = e.value("valueType", "") == "choice";
    if (choices != e.end() && choices->is_array()) {
      if (!std::ranges::all_of(*choices, [](const json& c) { return c.is_string(); }))
        fail(where, "valueChoices holds a non-string");
      if (choice && choices->empty()) fail(where, "a choice event needs choices to pick from");
    }
    // Only queued here, as the state may be declared in a later category. Null stands for "nothing
    // to compare": a text event, or a choice event whose missing list is already reported.
    if (e.contains("valueStateId") && e["valueStateId"].is_string())
      event_states_.push_back({where, e["valueStateId"].get<string>(),
                               choice && choices != e.end() ? *choices : json()});
  }

  struct EventState {
    string where;
    string state_id;
    json choices;  // a choice event's valueChoices, null for others
  };

  // The state an event follows is declared; a choice event on a choice state offers exactly
  // that state's values, the ones its changes can bring.
  void event_state(const EventState& link) {
    // An empty valueStateId passes: it names no state that could be missing.
    if (link.state_id.empty()) return;
    if (!state_ids_.contains(link.state_id)) {
      fail(link.where, "valueStateId \"" + link.state_id + "\" names no declared state");
      return;
    }
    const auto state = state_choices_.find(link.state_id);
    // state_choices_ holds choice states only, so an event on a text state ends here after its
    // state was found.
    if (link.choices.is_null() || state == state_choices_.end()) return;
    // JSON arrays compare element by element, so the same values in another order, or only some of
    // them, are reported.
    if (link.choices != state->second)
      fail(link.where, "valueChoices " + link.choices.dump() + " are not the valueChoices " +
                           state->second.dump() + " of state \"" + link.state_id + "\"");
  }

  std::set<string> filled_;
  std::vector<string> problems_;
  string plugin_id_;
  // 0 until check_level() reads a whole number, and still 0 if there is none.
  int level_ = 0;
  // The highest level any member or value in use has asked for. It changes together with
  // needed_feature_, in need() only, so the two always describe the same feature.
  int needed_level_ = 0;
  string needed_feature_;
  // One set for each kind of id, kept across all categories. state_ids_ also answers whether the
  // state an event names exists, which is why it must be complete before event_state() runs.
  std::set<string> category_ids_, action_ids_, state_ids_, event_ids_;
  // Data field id to the first definition seen, for comparing later actions that use the same id.
  std::map<string, json> data_fields_;
  std::map<string, json> state_choices_;  // choice states' valueChoices
  std::vector<EventState> event_states_;
};

}  // namespace

std::vector<std::string> problems(const nlohmann::json& entry,
                                  const std::set<std::string>& filled_at_run_time) {
  return Checker(filled_at_run_time).run(entry);
}

}  // namespace entry_rules
