// The log file with its rotation: QuellBox.log, and when it would pass its size the older
// QuellBox.1.log (newest) ... QuellBox.<kept>.log, the oldest dropped. Each file starts with a
// header line. A copy of the program that finds the file held by another writes
// QuellBox-<process id>.log (rotated the same way) instead. Used by one thread at a time: the
// LogWriter's creator opens it, then only its writer thread writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log_line.hpp"
#include "logging/native_file.hpp"

namespace logging {

class LogFile {
 public:
  struct Settings {
    std::filesystem::path path;
    std::uint64_t max_bytes = 0;
    int kept_files = 0;
    std::string header;  // the header line's text, the file's path after it
  };

  // Nothing, with `error` saying why, if neither the file nor its per-process one opens.
  static std::unique_ptr<LogFile> open(Settings settings, LineFormat& format, std::string& error);

  enum class Outcome { written, skipped, failed };
  // Writes whole lines, rotating first when they would take the file past its size. Skipped:
  // the file cannot take them now (a rotation failed, tried again after a second).
  Outcome write(std::string_view lines);
  const std::string& error() const { return error_; }

  // The file now written, which changes if another copy takes the name at a rotation.
  const std::filesystem::path& path() const { return live_; }

  // Lines for the console that the file's changes produced (its change of name).
  std::vector<LogLine> take_console_notes() { return std::move(console_notes_); }

 private:
  LogFile(Settings settings, LineFormat& format);

  bool open_live();
  bool take_own_name();
  bool rotate();
  std::filesystem::path numbered(int n) const;

  Settings settings_;
  LineFormat& format_;
  std::filesystem::path live_;
  bool on_own_name_ = false;
  NativeFile file_;
  // The size of a file that holds its header alone, which a rotation would not make smaller.
  std::uint64_t header_only_bytes_ = 0;
  std::optional<std::chrono::steady_clock::time_point> rotation_failed_at_;
  std::string error_;
  std::vector<LogLine> console_notes_;
};

}  // namespace logging
