// SIGPIPE, which must not end the program. Any thread; the LogWriter calls it before it writes
// its first line.
#pragma once

namespace logging {

// Makes a write to a pipe or socket whose reader went away fail with EPIPE rather than end the
// process, for the whole process: the plugin's log lines go to standard output, which Touch
// Portal or a shell pipeline may stop reading.
void ignore_broken_pipes();

}  // namespace logging
