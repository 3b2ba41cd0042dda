// The program's log: one spdlog sink for every logger, whose lines one writer thread writes to
// standard output and to the log file, so that no thread that logs ever waits on a write (a
// pipe read late, a slow disk). Create it first, before anything logs; destroy it (or finish())
// after everything that logs has stopped.
//
//   auto parsed = logging::parse_logging_arguments(logging::process_arguments(argc, argv));
//   options.file = std::get<logging::LoggingArguments>(parsed).file;  // command_line.hpp
//   options.logger_name = PLUGIN_ID; options.version = "QuellBox plugin " + PLUGIN_VERSION;
//   logging::LogWriter writer(options);       // main thread, before anything logs
//   plugin_options.log_sinks = {writer.sink()};
//   writer.adopt(*logger);                     // for a logger made here: a silent error handler
//   ...run the plugin...
//   writer.finish();                           // at most LOG_FINISH_BUDGET more, then the end
//
// sink() and adopt() may be called from any thread; the sink logs from any thread; finish()
// and the destructor from the thread that created the writer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include "logging/log_line.hpp"  // LINE_PATTERN, the loggers' pattern
#include "tables/limits.hpp"

namespace logging {

// Where the log file goes: QuellBox.log beside the program (--log-file PATH, --no-log-file).
struct LogFileChoice {
  enum class Where { beside_program, at_path, none };
  Where where = Where::beside_program;
  std::filesystem::path path;  // for at_path
};

struct LogWriterOptions {
  bool console = true;  // standard output
  LogFileChoice file;
  std::string file_name = "QuellBox.log";  // beside the program
  // The header line of each file: "<version> on <system>, log file <path>", at info from
  // `logger_name`, as are the writer's own lines.
  std::string logger_name = "log";
  std::string version;  // e.g. "QuellBox plugin 1.2.3"
  std::uint64_t max_file_bytes = limits::LOG_FILE_BYTES;
  // The older files kept: QuellBox.1.log (newest) ... QuellBox.<kept_files>.log.
  int kept_files = limits::LOG_KEPT_FILES;
  std::size_t queue_bytes = limits::LOG_QUEUE_BYTES;
#ifndef _WIN32
  int console_fd = 1;  // standard output; in tests a pipe
#endif
};

class LogWriter {
 public:
  explicit LogWriter(LogWriterOptions options);
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // The sink every logger of the program uses: it formats each record in the thread that logs
  // (the logger's pattern, logging::LINE_PATTERN) and queues it, or drops it when the queue is
  // full (the next line written says how many were). Once finished, it drops lines silently.
  spdlog::sink_ptr sink() const { return sink_; }

  // Replaces the logger's error handler (spdlog's prints to standard error, which may block)
  // with one that counts the record that could not be logged, silently. Nothing else changes.
  void adopt(spdlog::logger& logger) const;
  std::uint64_t logging_errors() const;

  // The log file's full path in UTF-8, nothing if there is no log file. The file it opened with:
  // if another copy of the program takes its name at a rotation, the lines go on in the
  // per-process file the log names.
  const std::optional<std::string>& file_path_utf8() const { return file_path_utf8_; }

  // Writes what is queued for at most `budget`, then stops the writer. A writer still stuck in a
  // write then is left to itself (detached, its state its own), so the process can end.
  void finish(std::chrono::milliseconds budget = limits::LOG_FINISH_BUDGET);

 private:
  struct State;  // the writer thread's

  std::shared_ptr<State> state_;
  spdlog::sink_ptr sink_;
  std::shared_ptr<std::atomic<std::uint64_t>> errors_;
  std::optional<std::string> file_path_utf8_;
  std::thread writer_;
  bool finished_ = false;
};

}  // namespace logging
