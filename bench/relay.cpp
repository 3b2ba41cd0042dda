/*
 * Relays in both directions with two blocking threads. The calling thread reads lines from Touch
 * Portal and turns actions into WebSocket frames; the first info message makes it connect to
 * QuellBox and start a reader thread, which turns incoming frames back into lines. Both threads
 * write to the Touch Portal socket, so those writes share a mutex, while only the calling thread
 * writes to QuellBox. A closePlugin message or the end of the Touch Portal stream leads to one
 * shutdown path that stops the reader before the sockets are closed.
 */
#include "relay.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tables/status_fields.hpp"
#include "wire.hpp"

namespace qb_bench {

namespace {

using nlohmann::json;

// The braced pairs become a JSON object. dump() without an indent escapes newlines inside strings,
// so the appended one is the only line end.
std::string state_line(std::string_view state_id, std::string_view value) {
  return json{{"type", "stateUpdate"}, {"id", state_id}, {"value", value}}.dump() + "\n";
}

std::string setting_line(const std::string& value) {
  return json{{"type", "settingUpdate"}, {"name", "Connection status"}, {"value", value}}.dump() +
         "\n";
}

// The action goes in unescaped, so it must hold nothing JSON would escape. The name goes through
// dump(), which adds the quotes and escapes: a"b becomes "a\"b". An empty name leaves the field
// out.
std::string command_frame(std::string_view action, std::string_view name = {}) {
  std::string text = R"({"source": "plugin", "action": ")";
  text.append(action);
  text.append(R"(", "identifier": "TouchPortal")");
  if (!name.empty()) {
    text.append(R"(, "name": )");
    text.append(json(std::string(name)).dump());
  }
  text.push_back('}');
  return ws::encode(ws::Opcode::text, text, true);
}

// Good for one run(): the descriptors and the thread are released in finish(), not in a
// destructor.
class Relay {
 public:
  explicit Relay(RelayPorts ports) : ports_(ports) {}

  int run() {
    touch_portal_ = connect_tcp("127.0.0.1", ports_.touch_portal);
    if (touch_portal_ < 0) return 1;
    set_no_delay(touch_portal_);
    write_touch_portal(R"({"type":"pair","id":"QuellBox"})"
                       "\n");
    LineSplitter lines;
    char buffer[65536];
    for (;;) {
      ssize_t n = read(touch_portal_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // End of stream and a read error both end the run like closePlugin, with status 0.
      if (n <= 0) break;
      lines.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
      // One read may bring several lines or part of one, so all complete lines are handled before
      // the next read can block.
      while (auto line = lines.next()) {
        if (!handle_touch_portal(*line)) return finish();
      }
    }
    return finish();
  }

 private:
  // False on closePlugin.
  bool handle_touch_portal(const std::string& line) {
    // With exceptions off, bad JSON yields a discarded value, which is not an object, so the line
    // is skipped and the relay goes on.
    json message = json::parse(line, nullptr, false);
    if (!message.is_object()) return true;
    const std::string type = message.value("type", "");
    if (type == "closePlugin") return false;
    // The descriptor check keeps a second info from replacing a running reader thread. After a
    // failed connection it is still -1, so a later info tries again.
    if (type == "info" && quellbox_ < 0) {
      std::string states;
      for (const auto& field : quellbox::STATUS_FIELDS) {
        states += state_line(field.state_id, field.disconnected_value);
      }
      write_touch_portal(states);
      write_touch_portal(setting_line("Disconnected"));
      connect_quellbox();
    } else if (type == "action" && quellbox_ >= 0) {
      std::string name;
      if (auto data = message.find("data"); data != message.end() && data->is_array()) {
        for (const auto& field : *data) {
          if (field.is_object() && field.value("id", "") == "quellbox.action.custom_action.name") {
            name = field.value("value", "");
            break;
          }
        }
      }
      // tolower needs a value in unsigned char range; a plain char may be negative for bytes
      // outside ASCII.
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      write_all(quellbox_, command_frame("custom-action", name));
    }
    return true;
  }

  void connect_quellbox() {
    auto client = ws::connect_local(ports_.quellbox);
    if (!client) return;
    quellbox_ = client->fd;
    write_all(quellbox_, command_frame("identify"));
    write_all(quellbox_, command_frame("list-custom-actions"));
    write_touch_portal(setting_line("Connected"));
    // Frames that arrived together with the handshake response are handed to the reader, or they
    // would be lost.
    reader_ = std::thread([this, first = std::move(client->rest)] { read_quellbox(first); });
  }

  void read_quellbox(const std::string& first) {
    ws::Decoder frames;
    frames.feed(first);
    char buffer[65536];
    for (;;) {
      try {
        // Buffered frames are drained before each read; otherwise those in `first` would wait
        // until QuellBox sent something more.
        while (auto frame = frames.next()) {
          if (frame->opcode == ws::Opcode::close) return;
          if (frame->opcode == ws::Opcode::text) handle_quellbox(frame->payload);
        }
      } catch (const std::exception&) {
        // An exception that left the thread function would terminate the process, so a bad frame
        // or an unexpected JSON type only ends this direction.
        return;
      }
      ssize_t n = read(quellbox_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      frames.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
  }

  void handle_quellbox(const std::string& text) {
    json message = json::parse(text, nullptr, false);
    if (!message.is_object()) return;
    const std::string action = message.value("action", "");
    if (action == "update-status") {
      std::string states;
      for (const auto& field : quellbox::STATUS_FIELDS) {
        auto value = message.find(field.name);
        // A field that is absent or not a string gets its default, so each update writes a line
        // for every status field.
        states += state_line(field.state_id, value != message.end() && value->is_string()
                                                 ? value->get<std::string>()
                                                 : std::string(field.default_value));
      }
      write_touch_portal(states);
    } else if (action == "list-custom-actions") {
      // Starts as an explicit array so that a list without usable names is sent as [] and not as
      // null.
      json names = json::array();
      if (auto list = message.find("custom_actions"); list != message.end() && list->is_array()) {
        for (const auto& entry : *list) {
          if (!entry.is_object()) continue;
          auto name = entry.find("name");
          if (name != entry.end() && name->is_string() &&
              !name->get_ref<const std::string&>().empty()) {
            names.push_back(*name);
          }
        }
      }
      write_touch_portal(json{{"type", "choiceUpdate"},
                              {"id", "quellbox.action.custom_action.name"},
                              {"value", names}}
                             .dump() +
                         "\n");
    }
  }

  void write_touch_portal(std::string_view bytes) {
    // write_all may need several sends for one message; the lock keeps the other thread's bytes
    // from landing in between.
    std::lock_guard guard(touch_portal_write_);
    write_all(touch_portal_, bytes);
  }

  int finish() {
    // The order matters: shutdown wakes a reader blocked in read(), join waits until it has
    // stopped using both sockets, and only then are they closed. Closing earlier could let the
    // descriptor number be reused under the reader.
    if (quellbox_ >= 0) shutdown(quellbox_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (quellbox_ >= 0) close(quellbox_);
    close(touch_portal_);
    return 0;
  }

  RelayPorts ports_;
  int touch_portal_ = -1;
  int quellbox_ = -1;  // set before the reader starts, read by both threads afterwards
  std::mutex touch_portal_write_;
  std::thread reader_;
};

}  // namespace

int run_relay(RelayPorts ports) {
  return Relay(ports).run();
}

}  // namespace qb_bench
