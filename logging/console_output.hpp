// Standard output, written with the system's own write call and never through stdio, so that
// nothing (stdio's flush at exit included) waits on a pipe nobody reads. Coloured on a terminal
// only. Used by the LogWriter's writer thread alone, once created.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "logging/log_line.hpp"

namespace logging {

class ConsoleOutput {
 public:
#ifdef _WIN32
  ConsoleOutput();
#else
  // `fd`: standard output, or in tests a pipe.
  explicit ConsoleOutput(int fd);
#endif

  enum class Outcome { written, skipped, failed };
  // Writes the lines as one write. Skipped (POSIX): a pipe that stays full, which the line does
  // not wait for (a moment at most, once, in case its reader is only a little late).
  Outcome write(std::initializer_list<const LogLine*> lines);
  const std::string& error() const {
    return error_;
  }

 private:
  std::string_view text_of(std::initializer_list<const LogLine*> lines);

#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = 1;
  bool stalled_ = false;  // the last line found no room
#endif
  bool colours_ = false;
  std::string buffer_;
  std::string error_;
};

}  // namespace logging
