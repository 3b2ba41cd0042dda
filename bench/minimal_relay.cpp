// The lower bound of a relay between the bench's two fakes: one thread, one poll() over both
// sockets, no JSON library. Each complete line from Touch Portal is searched as plain text and
// answered at once with a frame composed in place (a fixed mask), so a press costs one wake-up,
// one read and one write. It understands only the compact messages the bench itself sends.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "relay.hpp"
#include "wire.hpp"

namespace qb_bench {

namespace {

constexpr std::string_view kStatusNames[] = {"mute", "call", "video", "record", "share", "control"};
constexpr char kMask[4] = {0x5a, 0x3c, 0x71, 0x0f};

// The text between `key` and the next quote, or nothing.
std::string_view quoted_after(std::string_view text, std::string_view key, std::size_t from = 0) {
  const auto at = text.find(key, from);
  if (at == std::string_view::npos) return {};
  const auto begin = at + key.size();
  const auto end = text.find('"', begin);
  return end == std::string_view::npos ? std::string_view{} : text.substr(begin, end - begin);
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

class MinimalRelay {
 public:
  explicit MinimalRelay(RelayPorts ports) : ports_(ports) {}

  int run() {
    touch_portal_ = connect_tcp("127.0.0.1", ports_.touch_portal);
    if (touch_portal_ < 0) return 1;
    set_no_delay(touch_portal_);
    write_all(touch_portal_, "{\"type\":\"pair\",\"id\":\"QuellBox\"}\n");
    char buffer[65536];
    for (;;) {
      pollfd fds[2] = {{touch_portal_, POLLIN, 0}, {quellbox_, POLLIN, 0}};
      if (poll(fds, quellbox_ >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) {
        const ssize_t n = read(touch_portal_, buffer, sizeof buffer);
        if (n <= 0 && !(n < 0 && errno == EINTR)) break;
        if (n > 0 && !take_touch_portal(std::string_view(buffer, static_cast<std::size_t>(n)))) {
          break;
        }
      }
      if (quellbox_ >= 0 && fds[1].revents != 0) {
        const ssize_t n = read(quellbox_, buffer, sizeof buffer);
        if (n > 0) {
          take_quellbox(std::string_view(buffer, static_cast<std::size_t>(n)));
        } else if (!(n < 0 && errno == EINTR)) {
          close(quellbox_);
          quellbox_ = -1;
        }
      }
    }
    if (quellbox_ >= 0) close(quellbox_);
    close(touch_portal_);
    return 0;
  }

 private:
  // False on closePlugin.
  bool take_touch_portal(std::string_view bytes) {
    lines_.append(bytes);
    std::size_t begin = 0;
    for (auto end = lines_.find('\n'); end != std::string::npos; end = lines_.find('\n', begin)) {
      const bool more = on_line(std::string_view(lines_).substr(begin, end - begin));
      begin = end + 1;
      if (!more) return false;
    }
    lines_.erase(0, begin);
    return true;
  }

  bool on_line(std::string_view line) {
    if (contains(line, R"("type":"closePlugin")")) return false;
    if (quellbox_ < 0) {
      if (contains(line, R"("type":"info")")) connect_quellbox();
      return true;
    }
    const auto name = quoted_after(line, R"("id":"quellbox.action.custom_action.name","value":")");
    if (contains(line, R"("actionId":"quellbox.action.custom_action")") && !name.empty()) {
      write_command("custom-action", name);
    }
    return true;
  }

  void connect_quellbox() {
    for (const char* address : {"::1", "127.0.0.1"}) {
      const int fd = connect_tcp(address, ports_.quellbox);
      if (fd < 0) continue;
      set_no_delay(fd);
      auto rest = ws::client_handshake(fd, "localhost:" + std::to_string(ports_.quellbox));
      if (!rest) {
        close(fd);
        continue;
      }
      quellbox_ = fd;
      frames_.feed(*rest);
      write_command("identify", {});
      write_command("list-custom-actions", {});
      write_all(
          touch_portal_,
          "{\"type\":\"settingUpdate\",\"name\":\"Connection status\",\"value\":\"Connected\"}\n");
      return;
    }
  }

  // One masked text frame, built in a reused buffer and written with one send.
  void write_command(std::string_view action, std::string_view name) {
    text_.assign(R"({"source": "plugin", "action": ")");
    text_.append(action).append(R"(", "identifier": "TouchPortal")");
    if (!name.empty()) text_.append(R"(, "name": ")").append(name).append("\"");
    text_.push_back('}');
    frame_.assign(1, static_cast<char>(0x81));
    if (text_.size() < 126) {
      frame_.push_back(static_cast<char>(0x80 | text_.size()));
    } else {
      frame_.push_back(static_cast<char>(0x80 | 126));
      frame_.push_back(static_cast<char>(text_.size() >> 8));
      frame_.push_back(static_cast<char>(text_.size() & 0xff));
    }
    frame_.append(kMask, 4);
    for (std::size_t i = 0; i < text_.size(); ++i)
      frame_.push_back(static_cast<char>(text_[i] ^ kMask[i % 4]));
    write_all(quellbox_, frame_);
  }

  void take_quellbox(std::string_view bytes) {
    frames_.feed(bytes);
    try {
      while (auto frame = frames_.next()) {
        if (frame->opcode == ws::Opcode::text) on_text(frame->payload);
      }
    } catch (const std::exception&) {
      close(quellbox_);
      quellbox_ = -1;
    }
  }

  void on_text(std::string_view text) {
    out_.clear();
    if (contains(text, R"("action":"update-status")")) {
      for (std::string_view name : kStatusNames) {
        const std::string key = "\"" + std::string(name) + "\":\"";
        out_.append(R"({"type":"stateUpdate","id":"quellbox.state.)").append(name);
        out_.append(R"(","value":")").append(quoted_after(text, key)).append("\"}\n");
      }
    } else if (contains(text, R"("action":"list-custom-actions")")) {
      out_.assign(R"({"type":"choiceUpdate","id":"quellbox.action.custom_action.name","value":[)");
      constexpr std::string_view key = R"("name":")";
      bool first = true;
      for (auto at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
        if (!first) out_.push_back(',');
        first = false;
        out_.append("\"").append(quoted_after(text, key, at)).append("\"");
      }
      out_.append("]}\n");
    }
    if (!out_.empty()) write_all(touch_portal_, out_);
  }

  RelayPorts ports_;
  int touch_portal_ = -1;
  int quellbox_ = -1;
  std::string lines_;  // Touch Portal's bytes after the last complete line
  ws::Decoder frames_;
  std::string text_, frame_, out_;
};

}  // namespace

int run_minimal_relay(RelayPorts ports) {
  return MinimalRelay(ports).run();
}

}  // namespace qb_bench
