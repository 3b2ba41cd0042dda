#include "logging/broken_pipes.hpp"

#include <csignal>

namespace logging {

void ignore_broken_pipes() {
  // Linux and macOS alike raise SIGPIPE for a write to standard output whose reader went away.
  // Asio's socket writes need no help: MSG_NOSIGNAL on Linux, and on macOS, which lacks that
  // flag, SO_NOSIGPIPE set on every socket Asio opens. Windows has no SIGPIPE.
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

}  // namespace logging
