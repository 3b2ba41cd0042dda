// The lower bound of a relay between the bench's two fakes: one thread, one poll() over both
// sockets, no JSON library. Each complete line from Touch Portal is searched as plain text and
// answered at once with a frame composed in place (a fixed mask), so a press costs one
// wake-up, one poll, one read and one write. It understands only the compact messages the
// bench itself sends. Its variants add one cost of the plugin's at a time to the press path:
// a hand-over to one or two more threads before the frame is written, or a JSON parse of each
// line.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "relay.hpp"
#include "tables/status_fields.hpp"
#include "wire.hpp"

namespace qb_bench {

namespace {

constexpr char MASK_KEY[4] = {0x5a, 0x3c, 0x71, 0x0f};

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

// A press on its way to QuellBox: the socket and the custom action's name.
struct Press {
  int fd;
  std::string name;
};

// One masked text frame (a fixed mask) in `frame`, built from `text`.
void compose_frame(const std::string& text, std::string& frame) {
  frame.assign(1, static_cast<char>(0x81));
  if (text.size() < 126) {
    frame.push_back(static_cast<char>(0x80 | text.size()));
  } else {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(text.size() >> 8));
    frame.push_back(static_cast<char>(text.size() & 0xff));
  }
  frame.append(MASK_KEY, 4);
  const std::size_t payload = frame.size();
  frame.resize(payload + text.size());
  for (std::size_t i = 0; i < text.size(); ++i)
    frame[payload + i] = static_cast<char>(text[i] ^ MASK_KEY[i % 4]);
}

void compose_command(std::string_view action, std::string_view name, std::string& text,
                     std::string& frame) {
  text.assign(R"({"source": "plugin", "action": ")");
  text.append(action).append(R"(", "identifier": "TouchPortal")");
  if (!name.empty()) text.append(R"(, "name": ")").append(name).append("\"");
  text.push_back('}');
  compose_frame(text, frame);
}

// A queue that one thread fills and the next one waits on: each hand-over is one wake-up.
class Handover {
 public:
  void push(std::optional<Press> press) {
    {
      std::lock_guard guard(lock_);
      items_.push_back(std::move(press));
    }
    ready_.notify_one();
  }
  // Nothing once the chain is stopping.
  std::optional<Press> pop() {
    std::unique_lock guard(lock_);
    ready_.wait(guard, [&] { return !items_.empty(); });
    auto press = std::move(items_.front());
    items_.pop_front();
    return press;
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::optional<Press>> items_;
};

// Threads in a row between the poll loop and the write of a press's frame; the last writes it.
class HopChain {
 public:
  explicit HopChain(int hops) {
    for (int i = 0; i < hops; ++i)
      queues_.push_back(std::make_unique<Handover>());
    for (std::size_t i = 0; i < queues_.size(); ++i)
      threads_.emplace_back([this, i] { pass_on(i); });
  }
  ~HopChain() { stop(); }
  HopChain(const HopChain&) = delete;
  HopChain& operator=(const HopChain&) = delete;

  bool empty() const { return queues_.empty(); }
  void push(Press press) { queues_.front()->push(std::move(press)); }
  // Once the presses handed over so far are written.
  void stop() {
    if (threads_.empty()) return;
    queues_.front()->push(std::nullopt);
    for (auto& thread : threads_)
      thread.join();
    threads_.clear();
  }

 private:
  void pass_on(std::size_t at) {
    std::string text, frame;
    for (;;) {
      auto press = queues_[at]->pop();
      if (at + 1 < queues_.size()) queues_[at + 1]->push(press);
      if (!press) return;
      if (at + 1 == queues_.size()) {
        compose_command("custom-action", press->name, text, frame);
        write_all(press->fd, frame);
      }
    }
  }

  std::vector<std::unique_ptr<Handover>> queues_;
  std::vector<std::thread> threads_;
};

class MinimalRelay {
 public:
  MinimalRelay(RelayPorts ports, MinimalRelayCosts costs)
      : ports_(ports), costs_(costs), hops_(costs.hops) {}

  int run() {
    touch_portal_ = connect_tcp("127.0.0.1", ports_.touch_portal);
    if (touch_portal_ < 0) return 1;
    set_no_delay(touch_portal_);
    write_all(touch_portal_, "{\"type\":\"pair\",\"id\":\"QuellBox\"}\n");
    char buffer[65536];
    for (;;) {
      pollfd fds[2] = {{touch_portal_, POLLIN, 0}, {quellbox_, POLLIN, 0}};
      if (poll(fds, quellbox_readable_ ? 2 : 1, -1) < 0) {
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
      if (quellbox_readable_ && fds[1].revents != 0) {
        const ssize_t n = read(quellbox_, buffer, sizeof buffer);
        if (n > 0) {
          take_quellbox(std::string_view(buffer, static_cast<std::size_t>(n)));
        } else if (!(n < 0 && errno == EINTR)) {
          quellbox_readable_ = false;
        }
      }
    }
    hops_.stop();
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
    if (costs_.parse_json) return on_parsed_line(line);
    const auto name = quoted_after(line, R"("id":"quellbox.action.custom_action.name","value":")");
    if (contains(line, R"("actionId":"quellbox.action.custom_action")") && !name.empty()) {
      press(name);
    }
    return true;
  }

  // The variant that reads each line as JSON, as the plugin does, instead of searching it.
  bool on_parsed_line(std::string_view line) {
    const auto message = nlohmann::json::parse(line, nullptr, false);
    if (!message.is_object() || message.value("actionId", "") != "quellbox.action.custom_action") {
      return true;
    }
    const auto data = message.find("data");
    if (data == message.end() || !data->is_array()) return true;
    for (const auto& field : *data) {
      if (field.is_object() && field.value("id", "") == "quellbox.action.custom_action.name") {
        press(field.value("value", ""));
        break;
      }
    }
    return true;
  }

  void press(std::string_view name) {
    if (hops_.empty()) {
      write_command("custom-action", name);
    } else {
      hops_.push({quellbox_, std::string(name)});
    }
  }

  void connect_quellbox() {
    auto client = ws::connect_local(ports_.quellbox);
    if (!client) return;
    quellbox_ = client->fd;
    quellbox_readable_ = true;
    frames_.feed(client->rest);
    write_command("identify", {});
    write_command("list-custom-actions", {});
    write_all(
        touch_portal_,
        "{\"type\":\"settingUpdate\",\"name\":\"Connection status\",\"value\":\"Connected\"}\n");
  }

  // One masked text frame, built in a reused buffer and written with one send.
  void write_command(std::string_view action, std::string_view name) {
    compose_command(action, name, text_, frame_);
    write_all(quellbox_, frame_);
  }

  void take_quellbox(std::string_view bytes) {
    frames_.feed(bytes);
    try {
      while (auto frame = frames_.next()) {
        if (frame->opcode == ws::Opcode::text) on_text(frame->payload);
      }
    } catch (const std::exception&) {
      quellbox_readable_ = false;
    }
  }

  void on_text(std::string_view text) {
    out_.clear();
    if (contains(text, R"("action":"update-status")")) {
      for (const auto& field : quellbox::STATUS_FIELDS) {
        const std::string key = "\"" + std::string(field.name) + "\":\"";
        out_.append(R"({"type":"stateUpdate","id":")").append(field.state_id);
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
  MinimalRelayCosts costs_;
  HopChain hops_;
  int touch_portal_ = -1;
  // Open until the end, so that a press still on a hop never writes to a reused descriptor.
  int quellbox_ = -1;
  bool quellbox_readable_ = false;
  std::string lines_;  // Touch Portal's bytes after the last complete line
  ws::Decoder frames_;
  std::string text_, frame_, out_;
};

}  // namespace

int run_minimal_relay(RelayPorts ports, MinimalRelayCosts costs) {
  return MinimalRelay(ports, costs).run();
}

}  // namespace qb_bench
