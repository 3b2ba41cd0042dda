// The values put on the wire on one pairing, so that an update repeating one is not sent again:
// Touch Portal keeps the last value of every state and setting, and the plugin republishes
// whole sets of them. Not synchronized: the connection's, on the loop's thread only.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace host {

class SentValues {
 public:
  enum class Kind { state, setting };  // stateUpdate by id, settingUpdate by name
  struct Update {
    Kind kind;
    std::string_view key;
    std::string_view value;
  };

  // False when `update` would put on the wire the value last sent under its key.
  bool changes(const Update& update) const;
  void remember(const Update& update);

 private:
  using Values = std::map<std::string, std::string, std::less<>>;
  Values& of(Kind kind) { return kind == Kind::state ? states_ : settings_; }
  const Values& of(Kind kind) const { return kind == Kind::state ? states_ : settings_; }

  Values states_;
  Values settings_;
};

}  // namespace host
