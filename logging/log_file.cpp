#include "logging/log_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "logging/program_path.hpp"
#include "tables/limits.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace logging {

namespace {

constexpr auto ROTATION_RETRY = limits::LOG_ROTATION_RETRY;

unsigned long process_id() {
#ifdef _WIN32
  return ::GetCurrentProcessId();
#else
  return static_cast<unsigned long>(::getpid());
#endif
}

// "QuellBox.log" with `suffix` before its extension: "QuellBox.1.log", "QuellBox-1234.log".
std::filesystem::path with_suffix(const std::filesystem::path& path, const std::string& suffix) {
  auto name = path.stem();
  name += path_from_utf8(suffix);
  name += path.extension();
  return path.parent_path() / name;
}

}  // namespace

LogFile::LogFile(Settings settings, LineFormat& format)
    : settings_(std::move(settings)), format_(format), live_(settings_.path) {
  settings_.kept_files = std::max(settings_.kept_files, 1);
}

std::unique_ptr<LogFile> LogFile::open(Settings settings, LineFormat& format, std::string& error) {
  std::unique_ptr<LogFile> file(new LogFile(std::move(settings), format));
  if (!file->open_live()) {
    error = file->error_;
    return nullptr;
  }
  return file;
}

// Opens the live file and writes its header, first rotating a file this run's header would
// take past its size.
bool LogFile::open_live() {
  std::string error;
  auto opened = NativeFile::open(live_, file_, error);
  if (opened == NativeFile::Opened::in_use && !on_own_name_) return take_own_name();
  if (opened != NativeFile::Opened::ok) {
    error_ = fmt::format("cannot open {} ({})", path_to_utf8(live_), error);
    return false;
  }
  const auto header = format_.line(spdlog::level::info, settings_.header + path_to_utf8(live_));
  if (file_.size() > 0 && file_.size() + header.text.size() > settings_.max_bytes)
    return rotate() || file_.is_open();  // if the rotation failed, tried again before a write
  header_only_bytes_ = file_.size() == 0 ? header.text.size() : 0;
  if (!file_.write(header.text, error)) {
    error_ = fmt::format("cannot write {} ({})", path_to_utf8(live_), error);
    return false;
  }
  return true;
}

// Another copy of the program holds the file: this one writes a file of its own, and says so
// there and on the console.
bool LogFile::take_own_name() {
  const auto held = live_;
  on_own_name_ = true;
  live_ = with_suffix(settings_.path, fmt::format("-{}", process_id()));
  if (!open_live()) return false;
  const auto note =
      format_.line(spdlog::level::warn,
                   fmt::format("{} is in use by another copy of the program: logging to {}",
                               path_to_utf8(held), path_to_utf8(live_)),
                   Outputs::console);
  std::string error;
  if (!file_.write(note.text, error)) error_ = error;
  console_notes_.push_back(note);
  return true;
}

std::filesystem::path LogFile::numbered(int n) const {
  return with_suffix(live_, fmt::format(".{}", n));
}

// Never sleeps and never truncates: a file that cannot be renamed (held open without sharing,
// on Windows) stays as it is, and the rotation is tried again after ROTATION_RETRY.
bool LogFile::rotate() {
  std::string error;
  for (int n = settings_.kept_files; n >= 1; --n) {
    const auto from = n == 1 ? live_ : numbered(n - 1);
    if (!rename_replacing(from, numbered(n), error)) {
      error_ = fmt::format("cannot rename {} ({})", path_to_utf8(from), error);
      rotation_failed_at_ = std::chrono::steady_clock::now();
      return false;
    }
  }
  rotation_failed_at_.reset();
  file_.close();
  return open_live();
}

LogFile::Outcome LogFile::write(std::string_view lines) {
  if (!file_.is_open()) return Outcome::failed;
  if (file_.size() > header_only_bytes_ && file_.size() + lines.size() > settings_.max_bytes) {
    if (rotation_failed_at_ &&
        std::chrono::steady_clock::now() - *rotation_failed_at_ < ROTATION_RETRY)
      return Outcome::skipped;
    if (!rotate()) return file_.is_open() ? Outcome::skipped : Outcome::failed;
  }
  // Lines too long for even a fresh file are not written: the file keeps its bound.
  if (file_.size() + lines.size() > settings_.max_bytes) return Outcome::skipped;
  std::string error;
  if (file_.write(lines, error)) return Outcome::written;
  error_ = fmt::format("cannot write {} ({})", path_to_utf8(live_), error);
  return Outcome::failed;
}

}  // namespace logging
