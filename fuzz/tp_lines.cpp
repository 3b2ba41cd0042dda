// Arbitrary bytes as Touch Portal's side of the plugin socket: cut into lines as the client cuts
// them, each line parsed by the client's parser, and each event handed to the plugin's handler
// for it, as the client's workers do.
//
// The plugin here has neither peer. Its updates to Touch Portal throw host::NotConnected and its
// commands to QuellBox net::NotConnected, as they do in a real run between connections; the
// harness catches them where the client's workers would. Nothing is ever sent anywhere: the link
// is closed before the first input, so "info" never starts one.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string_view>
#include <variant>

#include <spdlog/sinks/null_sink.h>
#include <nlohmann/json.hpp>

#include "host/tp_protocol.hpp"
#include "plugin/quellbox_plugin.hpp"

namespace {

class Harness {
 public:
  Harness() : plugin_(options()) {
    // Closes the link for good and ends push-to-talk pacing, so that no input opens a
    // connection or sleeps.
    plugin_.onShutdown(nlohmann::json::object());
  }

  void line(std::string_view text) {
    auto incoming = host::protocol::parse(text);
    auto* event = std::get_if<host::protocol::Event>(&incoming);
    if (event == nullptr) return;
    try {
      deliver(*event);
    } catch (const std::exception&) {
      // What the client's worker logs and passes over.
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

  void deliver(const host::protocol::Event& event) {
    using host::TPEvent;
    switch (event.event) {
      case TPEvent::onConnect:
        return plugin_.onStart(event.data);
      case TPEvent::onSettingUpdate:
        return plugin_.onSettingUpdate(event.data);
      case TPEvent::onAction:
        return plugin_.onAction(event.data);
      case TPEvent::onHold_down:
        return plugin_.onHoldDown(event.data);
      case TPEvent::onHold_up:
        return plugin_.onHoldUp(event.data);
      case TPEvent::onShutdown:
        return plugin_.onShutdown(event.data);
    }
  }

  quellbox::QuellBoxPlugin plugin_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;
  std::string_view stream(reinterpret_cast<const char*>(data), size);
  // The client's framing: every line that has its newline, a trailing '\r' dropped, empty
  // lines skipped, and the connection over at a line past the cap. Bytes after the last
  // newline wait for the rest of their line, which never comes.
  for (auto newline = stream.find('\n'); newline != std::string_view::npos;
       newline = stream.find('\n')) {
    auto line = stream.substr(0, newline);
    stream.remove_prefix(newline + 1);
    if (line.size() > host::protocol::kMaxLineBytes) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) harness.line(line);
  }
  return 0;
}
