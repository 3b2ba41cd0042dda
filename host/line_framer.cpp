/*
 * Collects received bytes in one buffer and walks it with two offsets, one for what was handed
 * over and one for what was searched. Feeding and resuming share one delivery loop, which a pause
 * stops.
 */
#include "host/line_framer.hpp"

#include <algorithm>
#include <cstddef>

#include "tables/limits.hpp"

namespace host {

namespace {

constexpr std::size_t KEPT_BUFFER_BYTES = limits::TP_KEPT_BUFFER_BYTES;

std::string_view without_line_ending(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

LineFramer::LineFramer(std::size_t max_line, std::size_t max_held)
    : max_line_(max_line), max_held_(max_held) {}

LineFramer::Outcome LineFramer::feed(std::string_view bytes, const OnLine& on_line) {
  buffer_.append(bytes);
  return deliver(on_line);
}

LineFramer::Outcome LineFramer::resume(const OnLine& on_line) {
  paused_ = false;
  return deliver(on_line);
}

std::size_t LineFramer::held_lines() const {
  const auto held =
      std::count(buffer_.begin() + static_cast<std::ptrdiff_t>(parsed_), buffer_.end(), '\n');
  return static_cast<std::size_t>(held);
}

LineFramer::Outcome LineFramer::deliver(const OnLine& on_line) {
  while (!paused_) {
    const std::size_t newline = buffer_.find('\n', scanned_);
    if (newline == std::string::npos) {
      // The next call searches only new bytes: after "ab\r\ncd" scanned_ is 6 and parsed_ 4, which
      // compact() turns into 2 and 0.
      scanned_ = buffer_.size();
      break;
    }
    // A '\r' counts here, so "ab\r\n" measures 3.
    if (newline - parsed_ > max_line_) return Outcome::too_long;
    const auto line =
        without_line_ending(std::string_view(buffer_).substr(parsed_, newline - parsed_));
    // The line is a view into buffer_, so trimming waits until the loop ends.
    const bool more = line.empty() || on_line(line);
    parsed_ = scanned_ = newline + 1;
    paused_ = !more;
  }
  // Skipped while paused, when the remainder may be several whole lines.
  if (!paused_ && buffer_.size() - parsed_ > max_line_) return Outcome::too_long;
  compact();
  return Outcome::ok;
}

void LineFramer::compact() {
  // While paused, the front goes only once it is half the buffer, so that moving the rest
  // costs little per line.
  if (parsed_ > 0 && (!paused_ || parsed_ >= buffer_.size() / 2)) {
    buffer_.erase(0, parsed_);
    // Cannot wrap: scanned_ is never below parsed_.
    scanned_ -= parsed_;
    parsed_ = 0;
  }
  if (buffer_.capacity() > KEPT_BUFFER_BYTES && buffer_.size() < KEPT_BUFFER_BYTES) {
    buffer_.shrink_to_fit();
  }
}

}  // namespace host
