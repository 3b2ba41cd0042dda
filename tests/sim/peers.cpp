/*
 * Plays Touch Portal and QuellBox at the far ends of simulated connections and checks what the
 * plugin sends them. The read functions take bytes off a connection, cut them into lines or frames
 * and answer through tp_send(), qb_send() or the connection itself. QuellBox's incoming bytes are
 * decoded twice: by written as the plugin writes them, for the checks, and by read when QuellBox
 * takes them, for its answers. A stalled QuellBox therefore delays the answers but not the checks.
 * Traffic also goes into digest_, without the parts that no seed decides.
 */
#include "world.hpp"

namespace sim::detail {

// ---- Touch Portal ----------------------------------------------------------------------------

void Simulation::tp_accept(std::shared_ptr<SimConnector::State> state) {
  // The first callback shortens some of the plugin's reads, so that a line can arrive in pieces;
  // the second sees the bytes of both directions.
  tp_ = std::make_shared<Connection>(
      plugin_->loop(), TP_CAPACITY,
      [this](std::size_t n) { return choices_.percent(30) ? 1 + choices_.below(n) : n; },
      [this](Connection::Side side, std::string_view bytes) {
        digest_ = fnv(digest_, side == Connection::plugin ? "tp<" : "tp>");
        digest_ = fnv(digest_, bytes);
      });
  state->live = false;
  // The handler holds the plugin's end. If done is gone when it runs, the end is destroyed along
  // with the handler, which closes the connection.
  auto end = std::make_shared<std::unique_ptr<io::Stream>>(tp_->plugin_end());
  asio::post(plugin_->loop(), [state, end] {
    if (auto done = std::exchange(state->done, nullptr)) done({}, std::move(*end));
  });
}

bool Simulation::tp_read() {
  if (!tp_ || tp_stalled_) return false;
  const std::string bytes = tp_->take();
  if (bytes.empty()) return false;
  tp_buffer_ += bytes;
  // One take can hold several lines or part of one: "a\nb" gives the line "a" and leaves "b" in
  // tp_buffer_ until the rest arrives.
  for (std::size_t end; (end = tp_buffer_.find('\n')) != std::string::npos;) {
    const std::string line = tp_buffer_.substr(0, end);
    tp_buffer_.erase(0, end + 1);
    tp_line(line);
  }
  return true;
}

void Simulation::tp_send(std::string_view line) {
  if (tp_) tp_->put(std::string(line) + "\n");
}

// Touch Portal is never sent a state or a setting value it already holds.
void Simulation::tp_line(std::string_view line) {
  const json message = json::parse(line, nullptr, false);
  if (!message.is_object())
    return fail("Touch Portal got a line that is not JSON: " + std::string(line));
  const std::string type = message.value("type", "");
  if (type == "pair") {
    tp_paired_ = true;
    tp_send(R"({"type":"info","status":"paired","sdkVersion":7,"tpVersionString":"4.3.0",)"
            R"("tpVersionCode":403000,"pluginVersion":3,"settings":)"
            R"([{"Reconnection interval in seconds":"2"},)"
            R"({"Notify when QuellBox is unreachable":"Yes"}]})");
    return;
  }
  // Compares the new value with the last one sent under the same key, then stores it. The first
  // value for a key passes; "on" followed by "on" fails, while "on", "off", "on" passes.
  const auto held = [&](std::map<std::string, std::string>& values, const std::string& key) {
    const std::string value = message.value("value", "");
    const auto it = values.find(key);
    if (it != values.end() && it->second == value) {
      fail(fmt::format("Touch Portal was sent a value it holds: {}", line));
    }
    values[key] = value;
  };
  if (type == "stateUpdate") return held(tp_states_, message.value("id", ""));
  if (type == "settingUpdate") return held(tp_settings_, message.value("name", ""));
}

// ---- QuellBox --------------------------------------------------------------------------------

void Simulation::qb_accept(const std::shared_ptr<SimConnector::State>& state) {
  auto& q = qb_.emplace_back();
  // Ids start at 1, so a connection sits at qb_[id - 1]. The callbacks keep the id and look the
  // connection up on each call instead of holding a reference into qb_.
  q.id = static_cast<int>(qb_.size());
  const int id = q.id;
  q.c = std::make_shared<Connection>(
      plugin_->loop(), QB_CAPACITY,
      [this](std::size_t n) { return choices_.percent(30) ? 1 + choices_.below(n) : n; },
      [this, id](Connection::Side side, std::string_view bytes) {
        if (side == Connection::plugin)
          return qb_written(qb_[static_cast<std::size_t>(id - 1)], bytes);
        digest_ = fnv(digest_, "qb>");
        // The answer's accept value follows from the key, which no seed decides.
        if (bytes.starts_with("HTTP/1.1 101")) bytes = "HTTP/1.1 101";
        digest_ = fnv(digest_, bytes);
      });
  // Counted live until the plugin closes its end.
  q.c->on_plugin_close = [this, id] {
    plugin_closed_quellbox(qb_[static_cast<std::size_t>(id - 1)]);
  };
  auto end = std::make_shared<std::unique_ptr<io::Stream>>(q.c->plugin_end());
  asio::post(plugin_->loop(), [state, end] {
    if (!state->live) return;
    state->live = false;
    std::exchange(state->done, nullptr)({}, std::move(*end));
  });
}

void Simulation::plugin_closed_quellbox(QbConnection& q) {
  if (q.plugin_gone) return;
  q.plugin_gone = true;
  --live_attempts_;
  // The wait to reconnect is measured from here.
  last_attempt_end_ = now();
  // The status came over the connection that is now gone. Without it, the check of the displayed
  // states waits for a new status on the next connection.
  if (!ending_at_) status_.reset();
}

// Only the newest connection can be current; it is null once either side has closed.
QbConnection* Simulation::qb_current() {
  if (qb_.empty()) return nullptr;
  auto& q = qb_.back();
  if (q.c->peer_closed() || q.plugin_gone) return nullptr;
  return &q;
}

// What the plugin wrote, as it goes onto the connection: its presses exactly once and in
// order, none of those it refused, and push-to-talk's mute never sooner than its pacing.
void Simulation::qb_written(QbConnection& q, std::string_view bytes) {
  q.written.feed(bytes);
  if (q.written.broken()) return fail("the plugin wrote bytes that are not WebSocket frames");
  if (q.written.request() && !q.request_noted) {
    q.request_noted = true;
    digest_ = fnv(digest_, q.written.request_without_key());
  }
  auto& frames = q.written.frames();
  while (!frames.empty()) {
    const auto frame = std::move(frames.front());
    frames.pop_front();
    digest_ = fnv(digest_, fmt::format("qb<{}:", frame.opcode));
    // The payload is hashed unmasked, because the raw bytes would bring each frame's masking key
    // into the digest.
    digest_ = fnv(digest_, frame.payload);
    if (frame.opcode != 0x1) continue;
    const json message = json::parse(frame.payload, nullptr, false);
    if (!message.is_object()) {
      fail("the plugin sent a frame that is not JSON: " + frame.payload);
      continue;
    }
    // The microphone as QuellBox has it once these bytes are in: what reaches its socket has
    // reached it (the simulation does not model QuellBox dropping what it has received).
    if (message.value("action", "") == quellbox::MUTE_TOGGLE.command) {
      const std::string state = message.value("state", "");
      // The state is that of the mute, so off opens the microphone and on closes it.
      if (state == quellbox::TOGGLE_STATE_OFF) qb_mic_open_ = true;
      if (state == quellbox::TOGGLE_STATE_ON) qb_mic_open_ = false;
    }
    const std::string name = message.value("name", "");
    if (!name.starts_with(PRESS_PREFIX)) continue;
    const int press = std::stoi(name.substr(PRESS_PREFIX.size()));
    // A send is otherwise settled by the next log line. If its frame goes out first, it is settled
    // here as accepted, so that the connection check below finds its entry.
    if (pending_send_ && pending_send_->message == frame.payload) settle_send(false);
    if (written_press_.contains(press)) fail(fmt::format("press {} was sent twice", press));
    if (refused_press_.contains(press))
      fail(fmt::format("press {}, refused, was sent later", press));
    // Gaps are allowed, since a press may be refused: 5 then 7 passes, 7 then 5 fails. An equal
    // number is caught above as sent twice.
    if (press < last_written_press_)
      fail(fmt::format("press {} was sent after press {}", press, last_written_press_));
    const auto accepted = accepted_press_.find(press);
    if (accepted != accepted_press_.end() && accepted->second != q.id)
      fail(fmt::format("press {}, accepted on connection {}, went out on connection {}", press,
                       accepted->second, q.id));
    written_press_.insert(press);
    last_written_press_ = press;
  }
}

// Takes what has arrived, then upgrades, answers frames and closes, in that order. The result
// tells whether anything moved.
bool Simulation::qb_read(QbConnection& q) {
  if (qb_stalled_ || q.c->peer_closed()) return false;
  const std::string bytes = q.c->take();
  bool moved = !bytes.empty();
  q.read.feed(bytes);
  // The upgrade is answered once, and its accept value must be computed from the key the plugin
  // sent.
  if (q.read.request() && !q.upgraded) {
    boost::beast::websocket::detail::sec_ws_accept_type accept;
    boost::beast::websocket::detail::make_sec_ws_accept(accept, q.read.key());
    q.upgraded = true;
    q.c->put(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        std::string(accept.data(), accept.size()) + "\r\n\r\n");
    moved = true;
  }
  auto& frames = q.read.frames();
  while (!frames.empty() && !q.c->peer_closed()) {
    const auto frame = std::move(frames.front());
    frames.pop_front();
    qb_frame(q, frame);
    moved = true;
  }
  // The plugin's side is done after a closing handshake: QuellBox closes its own.
  if (q.close_got && q.close_sent && !q.c->peer_closed()) {
    q.c->close_peer();
    moved = true;
  }
  // Waits until nothing is left to take, because close_peer() drops unread bytes, and take() may
  // have let a pending write refill the pipe.
  if (q.c->plugin_done_sending() && q.c->waiting(Connection::peer) == 0 && !q.c->peer_closed()) {
    q.c->close_peer();
    moved = true;
  }
  return moved;
}

void Simulation::qb_frame(QbConnection& q, const ClientWire::Frame& frame) {
  if (frame.opcode == 0x8) {
    q.close_got = true;
    // A close is answered only if QuellBox has not sent one itself. The two payload bytes are
    // status 1000, normal closure: 3 * 256 + 232. With both flags set, qb_read() closes the
    // connection.
    if (!q.close_sent) {
      q.close_sent = true;
      q.c->put(testing_support::ws_frame::make(static_cast<testing_support::ws_frame::Opcode>(0x8),
                                               "\x03\xe8"));
    }
    return;
  }
  if (frame.opcode != 0x1) return;
  const json message = json::parse(frame.payload, nullptr, false);
  const std::string action = message.is_object() ? message.value("action", "") : "";
  if (action == quellbox::LIST_CUSTOM_ACTIONS) {
    qb_send(q, R"({"action":"list-custom-actions","custom_actions":[{"name":"Wave"},)"
               R"({"name":"press-0"}]})");
  }
}

void Simulation::qb_send(QbConnection& q, std::string_view text) {
  // No frame may go out before the 101 answer or after a close frame.
  if (!q.upgraded || q.close_sent) return;
  q.c->put(testing_support::ws_frame::text_frame(text));
}

}  // namespace sim::detail
