// Touch Portal's plugin socket as text: the lines the plugin writes and what a received line
// means. No socket here; tp_client.cpp moves these lines. Pure functions: any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/tp_events.hpp"
#include "tables/limits.hpp"

namespace host::protocol {

// A received line longer than this (without its newline) ends the connection.
inline constexpr std::size_t MAX_LINE_BYTES = limits::TP_MAX_LINE_BYTES;

// Outgoing messages, compact JSON without the newline. Text goes out as UTF-8; bytes that
// are not valid UTF-8 become U+FFFD.
std::string pair(std::string_view plugin_id);
std::string state_update(std::string_view id, std::string_view value);
std::string setting_update(std::string_view name, std::string_view value);
std::string choice_update(std::string_view id, const std::vector<std::string>& values);
std::string show_notification(std::string_view id, std::string_view title, std::string_view message,
                              const std::vector<NotificationOption>& options);

// A message mapped to one of the events of TP_EVENTS, decoded (host/tp_events.hpp).
struct Decoded {
  Event event;
  // What decoding passed over of the message (a settings list that is no list, elements of it
  // that are no setting), each for a line of the log.
  std::vector<std::string> passed_over;
};
// A well-formed message of a type the plugin does not handle.
struct Unhandled {
  std::string type;
};
// A line that is not a message at all.
struct Malformed {
  std::string reason;
};
using Incoming = std::variant<Decoded, Unhandled, Malformed>;

// One received line, without its line ending. Never throws on bad input.
Incoming parse(std::string_view line);

}  // namespace host::protocol
