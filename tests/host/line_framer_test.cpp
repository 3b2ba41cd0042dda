// Touch Portal's byte stream cut into lines, without a socket: the same lines however the bytes
// are cut into reads, the cap, bytes that are not UTF-8, and a pause that holds lines back.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host/line_framer.hpp"

namespace {

using host::LineFramer;

// The cap counts a line's content without its newline: 64 bytes pass, 65 end the stream. Both
// limits are small so that short strings can cross them.
constexpr std::size_t CAP = 64;
constexpr std::size_t HELD = 32;

// What a framer hands over of `reads`, fed one after another; whether it stayed usable.
struct Framed {
  std::vector<std::string> lines;
  // The result of the last feed made; it stays ok when there are no reads at all.
  LineFramer::Outcome outcome = LineFramer::Outcome::ok;
};

Framed frame(const std::vector<std::string>& reads) {
  LineFramer framer(CAP, HELD);
  Framed framed;
  // Returning true asks for the next line, so this callback never pauses the framer. The view is
  // copied into a string because the lines are compared after the feed has returned.
  const LineFramer::OnLine keep = [&](std::string_view line) {
    framed.lines.emplace_back(line);
    return true;
  };
  for (const auto& read : reads) {
    framed.outcome = framer.feed(read, keep);
    // Stopping here keeps the failing outcome from being overwritten by a later read.
    if (framed.outcome != LineFramer::Outcome::ok) break;
  }
  return framed;
}

TEST(LineFramer, TheSameLinesHoweverTheBytesAreCut) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"one line", "{\"type\":\"closePlugin\"}\n", {"{\"type\":\"closePlugin\"}"}},
      {"several lines in one read", "a\nbb\nccc\n", {"a", "bb", "ccc"}},
      {"CR LF endings", "a\r\nb\r\n", {"a", "b"}},
      {"empty lines are skipped", "\n\r\na\n\n", {"a"}},
      {"an unfinished line waits", "a\nb", {"a"}},
      {"bytes that are not UTF-8 pass as they are", "\xff\xfe\xc3\n", {"\xff\xfe\xc3"}},
      {"a line at the cap", std::string(CAP, 'x') + "\n", {std::string(CAP, 'x')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(frame({c.stream}).lines, c.lines);
    // Split in two at every position.
    for (std::size_t at = 0; at <= c.stream.size(); ++at) {
      // The first and last cuts leave one read empty, which must change nothing. For "a\r\nb\r\n"
      // the cut at 2 parts the CR from its LF, and the line must still come out as "a".
      const auto framed = frame({c.stream.substr(0, at), c.stream.substr(at)});
      EXPECT_EQ(framed.lines, c.lines) << "cut at " << at;
    }
    // Byte by byte.
    std::vector<std::string> bytes;
    for (const char b : c.stream)
      bytes.emplace_back(1, b);
    EXPECT_EQ(frame(bytes).lines, c.lines);
  }
}

TEST(LineFramer, ALineOverTheCapEndsTheStreamWithOrWithoutItsNewline) {
  const std::string over(CAP + 1, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> lines_before;
  };
  const Case cases[] = {
      {"whole", {"a\n" + over + "\n"}, {"a"}},
      {"no newline in sight", {"a\n", over}, {"a"}},
      {"arriving a byte at a time", {"a\n", over.substr(0, CAP), "x"}, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto framed = frame(c.reads);
    // In the last case 64 bytes without a newline are still accepted, and the single "x" after
    // them makes 65 and ends the stream.
    EXPECT_EQ(framed.outcome, LineFramer::Outcome::too_long);
    EXPECT_EQ(framed.lines, c.lines_before);
  }
}

TEST(LineFramer, APauseHoldsTheLinesUntilResumeAndBoundsWhatIsWanted) {
  LineFramer framer(CAP, HELD);
  std::vector<std::string> lines;
  bool take = false;  // the first line pauses
  const LineFramer::OnLine on_line = [&](std::string_view line) {
    lines.emplace_back(line);
    // Hands back the old value and leaves true behind: the first call returns false and pauses,
    // though "a" is already taken, and each later call returns true.
    return std::exchange(take, true);
  };
  EXPECT_EQ(framer.feed("a\nb\nc\n", on_line), LineFramer::Outcome::ok);
  EXPECT_EQ(lines, std::vector<std::string>{"a"});
  EXPECT_TRUE(framer.paused());
  // "b" and "c" came in the same read as "a" and stay in the framer.
  EXPECT_EQ(framer.held_lines(), 2u);
  EXPECT_TRUE(framer.wants_more()) << "below the held bound";

  // The 32 d's alone reach HELD, on top of the two short lines already waiting.
  EXPECT_EQ(framer.feed(std::string(HELD, 'd') + "\n", on_line), LineFramer::Outcome::ok);
  EXPECT_EQ(lines.size(), 1u) << "nothing is handed over while paused";
  EXPECT_FALSE(framer.wants_more()) << "the held bound reached: TCP holds the peer back";

  // The flag is true by now, so one resume hands over all three held lines without pausing again.
  EXPECT_EQ(framer.resume(on_line), LineFramer::Outcome::ok);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", std::string(HELD, 'd')}));
  EXPECT_FALSE(framer.paused());
  EXPECT_EQ(framer.unparsed_bytes(), 0u);
  EXPECT_TRUE(framer.wants_more());
}

}  // namespace
