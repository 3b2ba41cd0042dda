/*
 * Two maps, one per kind, hold the value last remembered under each key; changes() only compares,
 * so an update counts as sent only after remember().
 */
#include "host/sent_values.hpp"

namespace host {

bool SentValues::changes(const Update& update) const {
  const Values& values = of(update.kind);
  const auto last = values.find(update.key);
  return last == values.end() || last->second != update.value;
}

void SentValues::remember(const Update& update) {
  Values& values = of(update.kind);
  const auto last = values.find(update.key);
  if (last == values.end()) {
    values.emplace(update.key, update.value);
  } else {
    last->second = update.value;
  }
}

}  // namespace host
