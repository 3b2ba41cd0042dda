// Arbitrary bytes as Touch Portal's side of the plugin socket: cut into lines by the client's
// own framer, in reads of assorted sizes and with pauses as a full handlers' backlog makes
// them, each line parsed and decoded by the client's parser, and each event handed to the
// plugin's handler for it through the client's own dispatch, as its workers do.
//
// The plugin here has neither peer. Its updates to Touch Portal and its commands to QuellBox
// throw peer::NotConnected, as they do in a real run between connections; the harness catches
// them where the client's workers would. Nothing is ever sent anywhere: the link is closed
// before the first input, so "info" never starts one.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>
#include <variant>

#include <spdlog/sinks/null_sink.h>

#include "host/line_framer.hpp"
#include "host/tp_protocol.hpp"
#include "plugin/quellbox_plugin.hpp"

namespace {

class Harness {
 public:
  Harness() : plugin_(options()), handlers_(plugin_.touch_portal_handlers()) {
    // Closes the link for good and ends push-to-talk pacing, so that no input opens a
    // connection or sleeps.
    handlers_.onShutdown(host::Close{});
  }

  void line(std::string_view text) {
    auto incoming = host::protocol::parse(text);
    auto* decoded = std::get_if<host::protocol::Decoded>(&incoming);
    if (decoded == nullptr) return;
    const auto call = host::handler_call(handlers_, std::move(decoded->event));
    if (!call) std::abort();  // the plugin handles every event
    try {
      call();
    } catch (const std::exception&) {
      // What the client logs and passes over.
    }
  }

 private:
  static quellbox::Options options() {
    quellbox::Options o;
    // Never connected; port 9 (discard) in case anything ever tried.
    o.touch_portal = {"127.0.0.1", 9};
    o.quellbox = {"127.0.0.1", 9, "/"};
    o.log_sinks = {std::make_shared<spdlog::sinks::null_sink_mt>()};
    // Every debug line is formatted, event data included.
    o.plugin_log_level = spdlog::level::debug;
    return o;
  }

  quellbox::QuellBoxPlugin plugin_;
  const host::TPHandlers handlers_;
};

// Reads of these sizes in turn: a byte at a time, splits inside lines, and several lines at once.
constexpr std::array<std::size_t, 4> READ_SIZES{1, 7, 64, 1500};
// Every this many lines the handlers' backlog is full.
constexpr std::size_t LINES_PER_PAUSE = 3;
// Far below the connection's, so that inputs of a few kilobytes reach it.
constexpr std::size_t MAX_HELD_BYTES = 4096;

// Feeds `stream` to `framer` as the connection does: a read whenever the framer wants more,
// and at times a resume, as a backlog that drains between reads brings.
host::LineFramer::Outcome frame(std::string_view stream, host::LineFramer& framer,
                                const host::LineFramer::OnLine& on_line) {
  using Outcome = host::LineFramer::Outcome;
  std::size_t reads = 0;
  while (!stream.empty()) {
    if (framer.paused() && (!framer.wants_more() || reads % 2 == 0)) {
      if (framer.resume(on_line) == Outcome::too_long) return Outcome::too_long;
      continue;
    }
    const auto read = stream.substr(0, READ_SIZES[reads++ % READ_SIZES.size()]);
    stream.remove_prefix(read.size());
    if (framer.feed(read, on_line) == Outcome::too_long) return Outcome::too_long;
  }
  while (framer.paused()) {
    if (framer.resume(on_line) == Outcome::too_long) return Outcome::too_long;
  }
  return Outcome::ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  std::size_t lines = 0;
  const host::LineFramer::OnLine on_line = [&](std::string_view line) {
    if (line.find('\n') != std::string_view::npos) std::abort();
    harness.line(line);
    return ++lines % LINES_PER_PAUSE != 0;
  };
  host::LineFramer framer(host::protocol::MAX_LINE_BYTES, MAX_HELD_BYTES);
  // Past a line too long the connection is over: the rest is never read.
  if (frame(stream, framer, on_line) == host::LineFramer::Outcome::too_long) return 0;
  // Only the start of a line whose newline never came is left.
  const auto last_newline = stream.rfind('\n');
  const std::size_t unfinished =
      last_newline == std::string_view::npos ? stream.size() : stream.size() - last_newline - 1;
  if (framer.unparsed_bytes() != unfinished) std::abort();
  return 0;
}
