// The cut of a long message, so that one line (Touch Portal's may be 4 MiB) cannot break the log
// file's bound. Any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tables/limits.hpp"

namespace logging {

inline constexpr std::size_t MAX_MESSAGE_BYTES = limits::LOG_MAX_VALUE_BYTES;

// A message longer than MAX_MESSAGE_BYTES cut there, at the start of a UTF-8 character, with its
// length said: "<first bytes>… (4194304 bytes)". A shorter one as it is.
std::string cut_long_message(std::string_view message);

}  // namespace logging
