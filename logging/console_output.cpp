#include "logging/console_output.hpp"

#include <array>
#include <string_view>

#include "logging/native_file.hpp"
#include "tables/limits.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace logging {

namespace {

// The colours of spdlog's ANSI sink, by level (trace ... off).
constexpr std::array<std::string_view, 7> LEVEL_COLOURS{
    "\033[37m",        "\033[36m",        "\033[32m", "\033[33m\033[1m",
    "\033[31m\033[1m", "\033[1m\033[41m", "\033[m"};
constexpr std::string_view RESET = "\033[m";
// A cut line and the count line before it, coloured.
constexpr std::size_t BUFFER_BYTES = 4096;

void append_coloured(std::string& text, const LogLine& line) {
  const std::string_view all = line.text;
  text += all.substr(0, line.color_start);
  text += LEVEL_COLOURS.at(static_cast<std::size_t>(line.level));
  text += all.substr(line.color_start, line.color_end - line.color_start);
  text += RESET;
  text += all.substr(line.color_end);
}

}  // namespace

// A lone line without colours is written as it is; others are put together in a buffer made
// once, so that the writer thread does not allocate for a line.
std::string_view ConsoleOutput::text_of(std::initializer_list<const LogLine*> lines) {
  const LogLine* lone = nullptr;
  int count = 0;
  for (const auto* line : lines)
    if (line != nullptr && ++count == 1) lone = line;
  if (count == 1 && !colours_) return lone->text;
  buffer_.clear();
  for (const auto* line : lines) {
    if (line == nullptr) continue;
    if (colours_ && line->color_end > line->color_start)
      append_coloured(buffer_, *line);
    else
      buffer_ += line->text;
  }
  return buffer_;
}

#ifdef _WIN32

ConsoleOutput::ConsoleOutput() : handle_(::GetStdHandle(STD_OUTPUT_HANDLE)) {
  buffer_.reserve(BUFFER_BYTES);
  if (handle_ == INVALID_HANDLE_VALUE) handle_ = nullptr;
  // A console takes ANSI colours once asked to (Windows 10 and later); a pipe or a file gets
  // none.
  DWORD mode = 0;
  colours_ = handle_ != nullptr && ::GetConsoleMode(handle_, &mode) &&
             ::SetConsoleMode(handle_, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

ConsoleOutput::Outcome ConsoleOutput::write(std::initializer_list<const LogLine*> lines) {
  if (handle_ == nullptr) return Outcome::skipped;  // a program started without a console
  const auto text = text_of(lines);
  auto left = text;
  while (!left.empty()) {
    DWORD written = 0;
    if (!::WriteFile(handle_, left.data(), static_cast<DWORD>(left.size()), &written, nullptr)) {
      error_ = last_system_error();
      return Outcome::failed;
    }
    left.remove_prefix(written);
  }
  return Outcome::written;
}

#else

ConsoleOutput::ConsoleOutput(int fd) : fd_(fd), colours_(::isatty(fd) == 1) {
  buffer_.reserve(BUFFER_BYTES);
}

namespace {

// How long the writer waits for room in a pipe whose reader kept up until now. A pipe that stayed
// full that long is not waited for again until it has taken a line.
constexpr int PATIENCE_MS = static_cast<int>(limits::LOG_CONSOLE_PATIENCE.count());

// A pipe (or terminal) with room for a line within `wait_ms`. A line is shorter than the pipe's
// atomic size (PIPE_BUF), so room for one write is room for the line.
bool has_room(int fd, int wait_ms) {
  pollfd out{fd, POLLOUT, 0};
  return ::poll(&out, 1, wait_ms) != 0;  // an error or a hang-up is for write() to report
}

}  // namespace

ConsoleOutput::Outcome ConsoleOutput::write(std::initializer_list<const LogLine*> lines) {
  stalled_ = !has_room(fd_, stalled_ ? 0 : PATIENCE_MS);
  if (stalled_) return Outcome::skipped;
  const auto text = text_of(lines);
  auto left = text;
  while (!left.empty()) {
    const ssize_t written = ::write(fd_, left.data(), left.size());
    if (written >= 0) {
      left.remove_prefix(static_cast<std::size_t>(written));
    } else if (errno == EAGAIN) {  // a descriptor someone made non-blocking
      if (left.size() == text.size()) return Outcome::skipped;
      if (!has_room(fd_, 0)) return Outcome::written;  // the line's end is lost
    } else if (errno != EINTR) {
      error_ = last_system_error();
      return Outcome::failed;
    }
  }
  return Outcome::written;
}

#endif

}  // namespace logging
