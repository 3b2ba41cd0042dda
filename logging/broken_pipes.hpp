// SIGPIPE, which must not end the program. Any thread; the LogWriter calls it before it writes
// its first line.
#pragma once

namespace logging {

// Makes a write to a pipe or socket whose reader went away fail with EPIPE rather than end the
// process, for the whole process: the plugin's log lines go to standard output, which Touch
// Portal or a shell pipeline may stop reading. (Asio's socket writes already pass
// MSG_NOSIGNAL on Linux and set SO_NOSIGPIPE on Apple systems.) Nothing to do on Windows.
void ignore_broken_pipes();

}  // namespace logging
