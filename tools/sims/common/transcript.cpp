/*
 * Builds a complete line, then writes it with one fwrite and a flush under the mutex; warning and
 * error add their prefix and go through line.
 */
#include "transcript.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

namespace sims {

Transcript::Transcript(bool timestamps, std::string label, std::FILE* out)
    : out_(out),
      timestamps_(timestamps),
      label_(std::move(label)),
      start_(std::chrono::steady_clock::now()) {}

void Transcript::line(std::string_view text) {
  std::string out = label_;
  if (timestamps_) {
    const std::chrono::duration<double> since = std::chrono::steady_clock::now() - start_;
    // Padded to nine characters, so 1.5 seconds prints as 1.500 after four spaces.
    out += fmt::format("[{:9.3f}] ", since.count());
  }
  out.append(text);
  out.push_back('\n');
  std::lock_guard lock(mutex_);
  std::fwrite(out.data(), 1, out.size(), out_);
  std::fflush(out_);
}

void Transcript::warning(std::string_view text) {
  line(fmt::format("warning: {}", text));
}

void Transcript::error(std::string_view text) {
  line(fmt::format("error: {}", text));
}

}  // namespace sims
