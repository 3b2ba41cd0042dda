/*
 * Carries log lines from the threads that log to the console and the file through one queue. The
 * sink formats and pushes; the writer thread pops in State::run() and passes each line to
 * to_console() and to_file(), which count what they missed and report a failure through the other
 * output. The constructor alone uses State until it starts the thread; from then on finish()
 * touches only the queue and the stop flag. State is shared, so a detached thread still has it.
 */
#include "logging/log_writer.hpp"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include "logging/broken_pipes.hpp"
#include "logging/console_output.hpp"
#include "logging/line_queue.hpp"
#include "logging/log_file.hpp"
#include "logging/long_lines.hpp"
#include "logging/program_path.hpp"
#include "logging/system_description.hpp"

namespace logging {

namespace {

// Formats in the thread that logs; the lock of base_sink guards the formatter alone, and the
// queue's lock is taken only to push.
class QueueSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit QueueSink(std::shared_ptr<LineQueue> queue) : queue_(std::move(queue)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Spares the formatting of lines that come after finish().
    if (queue_->closed()) return;
    // Copies views, not text, so `cut` is declared at this level: it must live until format() has
    // read the payload.
    spdlog::details::log_msg shown = msg;
    std::string cut;
    if (msg.payload.size() > MAX_MESSAGE_BYTES) {
      cut = cut_long_message(std::string_view(msg.payload.data(), msg.payload.size()));
      shown.payload = cut;
    }
    spdlog::memory_buf_t text;
    formatter_->format(shown, text);
    // The colour range is read from `shown`, the record that was formatted; `msg` does not have
    // it.
    queue_->push({std::string(text.data(), text.size()), shown.color_range_start,
                  shown.color_range_end, msg.level, Outputs::both});
  }
  void flush_() override {}  // each line is written as it comes

 private:
  std::shared_ptr<LineQueue> queue_;
};

std::optional<std::filesystem::path> file_path_of(const LogWriterOptions& options) {
  switch (options.file.where) {
    case LogFileChoice::Where::at_path:
      return options.file.path;
    case LogFileChoice::Where::none:
      return std::nullopt;
    case LogFileChoice::Where::beside_program:
      break;
  }
  // Beside the program, never in the working folder: nothing if the program cannot be found.
  const auto program = running_program_path();
  if (!program) return std::nullopt;
  return program->parent_path() / options.file_name;
}

}  // namespace

// What the writer thread owns; kept alive by that thread too, in case it outlives the LogWriter.
struct LogWriter::State {
  explicit State(const LogWriterOptions& options)
      : queue(std::make_shared<LineQueue>(options.queue_bytes)), format(options.logger_name) {}

  void run();
  void deliver(const LogLine& line);
  void to_console(const LogLine& line);
  void to_file(const LogLine& line);
  void tell_last_gaps();
  LogLine gap_line(std::uint64_t dropped) {
    return format.line(spdlog::level::warn,
                       fmt::format("{} log lines dropped: the log could not keep up", dropped));
  }

  // Held by the sink too, so a logger that keeps the sink after the LogWriter is gone still has a
  // queue to ask.
  std::shared_ptr<LineQueue> queue;
  LineFormat format;
  std::optional<ConsoleOutput> console;
  std::unique_ptr<LogFile> file;
  // Lines each output missed since it last wrote one; told before its next line.
  std::uint64_t console_gap = 0;
  std::uint64_t file_gap = 0;
  bool console_failure_said = false;
  bool file_failure_said = false;

  std::mutex stop_mutex;
  std::condition_variable stopped_changed;
  bool stopped = false;
};

void LogWriter::State::run() {
  // A line dropped at the queue reached neither output, so it counts in both gaps. The count is
  // added before the line is delivered, so that line's write already tells of it.
  while (auto taken = queue->pop()) {
    console_gap += taken->dropped;
    file_gap += taken->dropped;
    if (taken->line) deliver(*taken->line);
  }
  tell_last_gaps();
  {
    // Set under the mutex, so finish() cannot test the flag, miss the change and then sleep
    // through the notification.
    const std::lock_guard lock(stop_mutex);
    stopped = true;
  }
  stopped_changed.notify_all();
}

void LogWriter::State::deliver(const LogLine& line) {
  if (line.to != Outputs::file) to_console(line);
  if (line.to != Outputs::console) to_file(line);
}

void LogWriter::State::to_console(const LogLine& line) {
  if (!console) return;
  // The gap line goes in the same write as the line, and the count is cleared only once that is
  // written. With 3 lines missed and this one not written, the gap becomes 4 and the next attempt
  // says 4.
  const auto gap = console_gap > 0 ? std::optional(gap_line(console_gap)) : std::nullopt;
  const auto outcome = console->write({gap ? &*gap : nullptr, &line});
  if (outcome == ConsoleOutput::Outcome::written) {
    console_gap = 0;
    return;
  }
  ++console_gap;
  // The flag is set before the call to to_file(), which ends the mutual calls when both outputs
  // fail: console, file, console again, then no more. It also keeps the warning to one per run.
  if (outcome == ConsoleOutput::Outcome::failed && !std::exchange(console_failure_said, true))
    to_file(format.line(spdlog::level::warn,
                        fmt::format("Standard output cannot be written ({}): the log goes on "
                                    "in this file only",
                                    console->error()),
                        Outputs::file));
}

void LogWriter::State::to_file(const LogLine& line) {
  if (!file) return;
  // Joined into one text, so LogFile checks the size of both together and a rotation cannot put
  // them in different files.
  const auto outcome =
      file_gap > 0 ? file->write(gap_line(file_gap).text + line.text) : file->write(line.text);
  if (outcome == LogFile::Outcome::written)
    file_gap = 0;
  else
    ++file_gap;
  // The write may have rotated the file and changed its name, so notes are collected whatever the
  // outcome. They are moved out, so a to_file() called from to_console() does not find them again.
  for (const auto& note : file->take_console_notes())
    to_console(note);
  if (outcome == LogFile::Outcome::failed && !std::exchange(file_failure_said, true))
    to_console(format.line(spdlog::level::warn, fmt::format("Log lines lost: {}", file->error()),
                           Outputs::console));
}

// Lines lost at the end (the queue full until the end, or an output that skipped its last
// lines), told as the writer stops.
void LogWriter::State::tell_last_gaps() {
  if (console && console_gap > 0) {
    const auto gap = gap_line(console_gap);
    // The outcome is not looked at: no later line could carry the count.
    console->write({&gap});
  }
  if (file && file_gap > 0) file->write(gap_line(file_gap).text);
}

LogWriter::LogWriter(LogWriterOptions options)
    : state_(std::make_shared<State>(options)),
      sink_(std::make_shared<QueueSink>(state_->queue)),
      errors_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
  ignore_broken_pipes();  // before the first line is written
#ifdef _WIN32
  if (options.console) state_->console.emplace();
#else
  if (options.console) state_->console.emplace(options.console_fd);
#endif
  // Lines pushed from here on wait in the queue until the thread starts below.
  if (const auto path = file_path_of(options)) {
    std::string error;
    state_->file =
        LogFile::open({*path, options.max_file_bytes, options.kept_files,
                       fmt::format("{} on {}, log file ", options.version, system_description())},
                      state_->format, error);
    if (state_->file) {
      // Copied now, because the writer thread may change path() at a rotation.
      file_path_utf8_ = path_to_utf8(state_->file->path());
      for (auto& note : state_->file->take_console_notes())
        state_->queue->push(std::move(note));
    } else {
      state_->queue->push(state_->format.line(
          spdlog::level::warn, fmt::format("No log file: {}", error), Outputs::console));
    }
  } else if (options.file.where == LogFileChoice::Where::beside_program) {
    // With Where::none the lack of a file was asked for, so no line is queued for it.
    state_->queue->push(state_->format.line(
        spdlog::level::warn, "No log file: the program's folder is unknown", Outputs::console));
  }
  // Started last, when console, file and format are set up, since the thread uses them without a
  // lock. It captures the shared state and not `this`, which may be destroyed before a detached
  // thread ends.
  writer_ = std::thread([state = state_] { state->run(); });
}

LogWriter::~LogWriter() {
  finish();
}

void LogWriter::adopt(spdlog::logger& logger) const {
  // The handler holds its own share of the counter, so the logger may outlive this LogWriter.
  logger.set_error_handler([errors = errors_](const std::string&) { ++*errors; });
}

std::uint64_t LogWriter::logging_errors() const {
  return errors_->load();
}

void LogWriter::finish(std::chrono::milliseconds budget) {
  // Makes the destructor's call do nothing after an explicit finish().
  if (std::exchange(finished_, true)) return;
  // One deadline serves both the queue's closing and the wait, so the two together keep to one
  // budget.
  const auto deadline = std::chrono::steady_clock::now() + budget;
  state_->queue->close(deadline);
  std::unique_lock lock(state_->stop_mutex);
  const bool stopped =
      state_->stopped_changed.wait_until(lock, deadline, [this] { return state_->stopped; });
  lock.unlock();
  // Once `stopped` is seen, the thread has only its notification left to do, so join() does not
  // wait on a write.
  if (stopped)
    writer_.join();
  else
    writer_.detach();  // stuck in a write: what is left is left
}

}  // namespace logging
