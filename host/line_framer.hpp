// Touch Portal's byte stream cut into lines, without a socket: bytes go in as they are read,
// every complete line comes out to a callback, and the callback may pause the flow (the
// connection does once it closes). The connection reads with it; the fuzz target drives it
// directly. Not synchronized: one thread at a time, in the client the loop's.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace host {

class LineFramer {
 public:
  // Gets each line without its line ending ("\n" or "\r\n"); empty lines are skipped. False
  // pauses: no more lines until resume().
  using OnLine = std::function<bool(std::string_view line)>;
  enum class Outcome { ok, too_long };

  // A line longer than `max_line` bytes (without its newline) is `too_long`. While paused the
  // framer wants no more bytes once it holds `max_held` (see wants_more()).
  LineFramer(std::size_t max_line, std::size_t max_held);

  // Takes received bytes and hands over the complete lines among them. After `too_long` the
  // stream is unusable.
  Outcome feed(std::string_view bytes, const OnLine& on_line);
  // Ends a pause: hands over the lines held meanwhile, as feed() does.
  Outcome resume(const OnLine& on_line);

  bool paused() const { return paused_; }
  // False while paused with `max_held` bytes held: the held lines wait for resume() whatever
  // else arrives, and reading on would only grow the buffer, so the reader leaves it to TCP to
  // hold the peer back. Below that, the peer going away is still seen at once. A line may
  // still be up to `max_line` long: the bound holds only while paused, and the pause ends
  // with the held lines handed over, after which the rest of an unfinished line is read.
  bool wants_more() const { return !paused_ || buffer_.size() < max_held_; }
  // Bytes received and not yet handed over: held lines and the start of an unfinished one.
  std::size_t unparsed_bytes() const { return buffer_.size() - parsed_; }
  // Complete lines not yet handed over: the ones a pause holds.
  std::size_t held_lines() const;

 private:
  Outcome deliver(const OnLine& on_line);
  void compact();

  const std::size_t max_line_;
  const std::size_t max_held_;
  // From parsed_ on: lines held while paused, then the start of a line whose newline has not
  // arrived. From scanned_ on no newline has been looked for. The buffer stays within the line
  // cap plus one read, and while paused within max_held_ plus one read (a pause starts with at
  // most one read's worth behind the line that paused it).
  std::string buffer_;
  std::size_t parsed_ = 0;
  std::size_t scanned_ = 0;
  bool paused_ = false;
};

}  // namespace host
