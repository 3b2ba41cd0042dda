#include "simulation.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <nlohmann/json.hpp>

#include "client_wire.hpp"
#include "fake_timers.hpp"
#include "io/machine.hpp"
#include "net/ws_link.hpp"
#include "plugin/quellbox_plugin.hpp"
#include "sanitizer_build.hpp"
#include "sim_stream.hpp"
#include "tables/ids.hpp"
#include "tables/limits.hpp"
#include "tables/status_fields.hpp"
#include "wire_text.hpp"
#include "ws_frame.hpp"

namespace sim {

std::uint64_t SeededChoices::next() {
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::uint64_t ByteChoices::next() {
  std::uint64_t value = 0;
  for (int i = 0; i < 2; ++i, ++at_)
    value = (value << 8) | (at_ < size_ ? data_[at_] : 0);
  return value;
}

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

constexpr std::uint16_t TP_PORT = 12136;
constexpr std::uint16_t QB_PORT = 3492;
constexpr std::size_t TP_CAPACITY = 8 * 1024;  // a socket's buffers, small so that stalls fill
constexpr std::size_t QB_CAPACITY = 4 * 1024;
constexpr std::size_t CONSOLE_CAPACITY = 256 * 1024;  // the log writer's queue
// An event takes milliseconds; one that takes a second has blocked the thread. The sanitizers'
// runtimes make everything slower.
constexpr auto STEP_REAL_TIME_LIMIT = QB_SANITIZER_BUILD ? 10s : 1s;
constexpr std::string_view PRESS_PREFIX = "press-";
constexpr std::string_view SENDING = "QuellBox sending websocket action: ";

std::uint64_t fnv(std::uint64_t hash, std::string_view bytes) {
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The console: the log writer's bounded queue, which the simulator can stop reading. A full
// queue drops lines, as the writer does; nothing ever waits.
class Console final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  using OnLine = std::function<void(spdlog::level::level_enum, std::string_view)>;
  explicit Console(OnLine on_line) : on_line_(std::move(on_line)) {}

  bool stalled = false;
  std::size_t dropped = 0;

  // What the console takes while it is read.
  std::deque<std::string> take() {
    if (stalled) return {};
    queued_bytes_ = 0;
    return std::exchange(queue_, {});
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    on_line_(msg.level, text);
    std::string line = fmt::format("{}|{}", spdlog::level::to_string_view(msg.level), text);
    if (queued_bytes_ + line.size() > CONSOLE_CAPACITY) {
      ++dropped;
      return;
    }
    queued_bytes_ += line.size();
    queue_.push_back(std::move(line));
  }
  void flush_() override {}

 private:
  OnLine on_line_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
};

class Simulation;

// How QuellBox answers the next attempt to connect.
enum class Reach { accepts, refuses, accepts_late, never_answers };
constexpr std::array<std::string_view, 4> REACH_NAMES{"accepts at once", "refuses", "accepts late",
                                                      "never answers"};

// One attempt of the plugin's to connect, to either peer.
class SimConnector final : public io::Connector {
 public:
  explicit SimConnector(Simulation& sim) : sim_(sim) {}
  ~SimConnector() override;
  void connect(const peer::Endpoint& to, Connected done) override;

  // Shared with what the simulator has in flight for it.
  struct State {
    Connected done;
    bool quellbox = false;
    bool live = true;  // neither answered nor abandoned
  };

 private:
  Simulation& sim_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class SimSignals final : public io::Signals {
 public:
  explicit SimSignals(std::function<void(int)>*& slot) : slot_(slot) { slot_ = &handler_; }
  ~SimSignals() override {
    if (slot_ == &handler_) slot_ = nullptr;
  }
  void async_wait(std::function<void(int signal)> handler) override {
    handler_ = std::move(handler);
  }

 private:
  std::function<void(int)>*& slot_;
  std::function<void(int)> handler_;
};

class SimMachine final : public io::Machine {
 public:
  SimMachine(Simulation& sim, testing_support::FakeTimers& timers, Choices& choices)
      : sim_(sim), timers_(timers), choices_(choices) {}
  io::Timers& timers() override { return timers_; }
  std::unique_ptr<io::Connector> connector() override {
    return std::make_unique<SimConnector>(sim_);
  }
  std::unique_ptr<io::Signals> watch_signals() override {
    return std::make_unique<SimSignals>(signal_handler);
  }
  std::array<std::uint32_t, 8> entropy() override {
    std::array<std::uint32_t, 8> words{};
    for (auto& word : words)
      word = static_cast<std::uint32_t>(choices_.next());
    return words;
  }

  std::function<void(int)>* signal_handler = nullptr;  // while the plugin watches

 private:
  Simulation& sim_;
  testing_support::FakeTimers& timers_;
  Choices& choices_;
};

// A connection to the simulated QuellBox, as QuellBox and the record see it.
struct QbConnection {
  std::shared_ptr<Connection> c;
  int id = 0;
  ClientWire read;           // what QuellBox has read
  ClientWire written;        // everything the plugin wrote
  bool upgraded = false;     // the 101 went out
  bool close_sent = false;   // QuellBox's close frame
  bool close_got = false;    // the plugin's
  bool plugin_gone = false;  // the plugin closed its end (counted once)
  bool request_noted = false;
};

struct Send {
  std::string action;  // the command
  std::string message;
  Clock::time_point at;
};

class Simulation {
 public:
  Simulation(Choices& choices, int steps, bool trace)
      : choices_(choices), steps_(steps), trace_(trace) {}

  Outcome run();

  // SimConnector's.
  void connect(const peer::Endpoint& to, std::shared_ptr<SimConnector::State> state);
  void abandoned(SimConnector::State& state);

 private:
  // ---- The run ----
  void settle();
  bool peers_move();
  void step();
  void start_plugin();
  void end_run(const std::string& how);
  void note(std::string what);
  void fail(std::string invariant);
  Clock::time_point now() { return clock_.now(); }
  void advance(Clock::duration by);

  // ---- Touch Portal ----
  void tp_accept(std::shared_ptr<SimConnector::State> state);
  bool tp_read();
  void tp_line(std::string_view line);
  void tp_send(std::string_view line);

  // ---- QuellBox ----
  void qb_accept(const std::shared_ptr<SimConnector::State>& state);
  bool qb_read(QbConnection& q);
  void qb_frame(QbConnection& q, const ClientWire::Frame& frame);
  void qb_send(QbConnection& q, std::string_view text);
  QbConnection* qb_current();
  void qb_written(QbConnection& q, std::string_view bytes);
  void plugin_closed_quellbox(QbConnection& q);

  // ---- The plugin's log: its sends and their fate ----
  void log_line(spdlog::level::level_enum level, std::string_view text);
  void settle_send(bool refused);

  // ---- Invariants ----
  void check_press_frames();
  void check_states_mirror_quellbox();
  void check_reconnection_wait();
  void check_memory_bounded();
  void check_microphone_muted_after_ending();
  void check_released_microphone_muted();

  Choices& choices_;
  const int steps_;
  const bool trace_;
  Outcome outcome_;
  std::uint64_t digest_ = 0xcbf29ce484222325ULL;

  testing_support::FakeTimers clock_;
  SimMachine machine_{*this, clock_, choices_};
  std::shared_ptr<Console> console_;
  std::unique_ptr<quellbox::QuellBoxPlugin> plugin_;
  bool stopped_ = false;
  std::optional<Clock::time_point> ending_at_;

  // Touch Portal.
  std::shared_ptr<Connection> tp_;
  std::string tp_buffer_;
  bool tp_stalled_ = false;
  bool tp_paired_ = false;                                      // the info went out
  std::map<std::string, std::string> tp_states_, tp_settings_;  // what Touch Portal holds
  bool holding_ = false;                                        // push-to-talk's button
  std::optional<Clock::time_point> last_hold_at_;               // when it was last held

  // QuellBox.
  Reach reach_ = Reach::accepts;
  bool qb_stalled_ = false;
  std::deque<QbConnection> qb_;
  std::vector<std::unique_ptr<io::Timer>> late_accepts_;  // QuellBox's answers to come
  int live_attempts_ = 0;  // connecting, or connected and not yet closed by the plugin
  Clock::time_point last_attempt_end_{};
  bool link_started_ = false;
  bool qb_mic_open_ = false;  // as push-to-talk's commands on QuellBox's sockets leave it
  std::optional<std::array<std::string, 6>> status_;  // the last status, while it holds

  // The plugin's sends, from its log.
  std::optional<Send> pending_send_;
  int presses_ = 0;
  std::map<int, int> accepted_press_;  // press -> the connection it was accepted on
  std::set<int> refused_press_;
  std::set<int> written_press_;
  int last_written_press_ = -1;
  std::optional<Clock::time_point> last_unmute_sent_;
  double interval_ = quellbox::PLUGIN_WEBSOCKET_RECONNECTION;
};

// ---- Connectors ------------------------------------------------------------------------------

SimConnector::~SimConnector() {
  if (state_->live) sim_.abandoned(*state_);
  state_->live = false;
  state_->done = nullptr;
}

void SimConnector::connect(const peer::Endpoint& to, Connected done) {
  state_->done = std::move(done);
  state_->quellbox = to.port == QB_PORT;
  sim_.connect(to, state_);
}

void Simulation::abandoned(SimConnector::State& state) {
  if (!state.quellbox) return;
  --live_attempts_;
  last_attempt_end_ = now();
}

void Simulation::connect(const peer::Endpoint& to, std::shared_ptr<SimConnector::State> state) {
  if (to.port == TP_PORT) return tp_accept(std::move(state));
  link_started_ = true;
  ++live_attempts_;
  note(fmt::format("the plugin connects to QuellBox, which {}",
                   REACH_NAMES[static_cast<int>(reach_)]));
  switch (reach_) {
    case Reach::accepts:
      return qb_accept(state);
    case Reach::refuses:
      asio::post(plugin_->loop(), [this, state] {
        if (!state->live) return;
        state->live = false;
        --live_attempts_;
        last_attempt_end_ = now();
        std::exchange(state->done, nullptr)(asio::error::connection_refused, nullptr);
      });
      return;
    case Reach::accepts_late: {
      const auto delay = milliseconds(200 + choices_.below(8000));
      late_accepts_.push_back(clock_.timer());
      late_accepts_.back()->wait_until(now() + delay, [this, state] {
        if (state->live) qb_accept(state);
      });
      return;
    }
    case Reach::never_answers:
      return;
  }
}

// ---- Touch Portal ----------------------------------------------------------------------------

void Simulation::tp_accept(std::shared_ptr<SimConnector::State> state) {
  tp_ = std::make_shared<Connection>(
      plugin_->loop(), TP_CAPACITY,
      [this](std::size_t n) { return choices_.percent(30) ? 1 + choices_.below(n) : n; },
      [this](Connection::Side side, std::string_view bytes) {
        digest_ = fnv(digest_, side == Connection::plugin ? "tp<" : "tp>");
        digest_ = fnv(digest_, bytes);
      });
  state->live = false;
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
  last_attempt_end_ = now();
  if (!ending_at_) status_.reset();
}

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
      if (state == quellbox::TOGGLE_STATE_OFF) qb_mic_open_ = true;
      if (state == quellbox::TOGGLE_STATE_ON) qb_mic_open_ = false;
    }
    const std::string name = message.value("name", "");
    if (!name.starts_with(PRESS_PREFIX)) continue;
    const int press = std::stoi(name.substr(PRESS_PREFIX.size()));
    if (pending_send_ && pending_send_->message == frame.payload) settle_send(false);
    if (written_press_.contains(press)) fail(fmt::format("press {} was sent twice", press));
    if (refused_press_.contains(press))
      fail(fmt::format("press {}, refused, was sent later", press));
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

bool Simulation::qb_read(QbConnection& q) {
  if (qb_stalled_ || q.c->peer_closed()) return false;
  const std::string bytes = q.c->take();
  bool moved = !bytes.empty();
  q.read.feed(bytes);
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
  if (q.c->plugin_done_sending() && q.c->waiting(Connection::peer) == 0 && !q.c->peer_closed()) {
    q.c->close_peer();
    moved = true;
  }
  return moved;
}

void Simulation::qb_frame(QbConnection& q, const ClientWire::Frame& frame) {
  if (frame.opcode == 0x8) {
    q.close_got = true;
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
  if (!q.upgraded || q.close_sent) return;
  q.c->put(testing_support::ws_frame::text_frame(text));
}

// ---- The plugin's log --------------------------------------------------------------------------

// Each send is logged before it is tried; a refusal says so in the very next line.
void Simulation::log_line(spdlog::level::level_enum level, std::string_view text) {
  if (trace_)
    outcome_.steps.push_back(
        fmt::format("            | {}|{}", spdlog::level::to_string_view(level), text));
  if (pending_send_) {
    const bool refused = text.find(net::NOT_CONNECTED) != std::string_view::npos ||
                         text.find("send queue is full") != std::string_view::npos;
    settle_send(refused);
  }
  if (text.starts_with(SENDING)) {
    const auto rest = text.substr(SENDING.size());
    const auto comma = rest.find(", message: ");
    if (comma != std::string_view::npos) {
      pending_send_ =
          Send{std::string(rest.substr(0, comma)), std::string(rest.substr(comma + 11)), now()};
    }
  }
  constexpr std::string_view INTERVAL = "Reconnection interval is now ";
  if (text.starts_with(INTERVAL)) interval_ = std::stod(std::string(text.substr(INTERVAL.size())));
}

void Simulation::settle_send(bool refused) {
  const Send send = std::move(*pending_send_);
  pending_send_.reset();
  const json message = json::parse(send.message, nullptr, false);
  if (!message.is_object()) return;
  const std::string name = message.value("name", "");
  if (name.starts_with(PRESS_PREFIX)) {
    const int press = std::stoi(name.substr(PRESS_PREFIX.size()));
    if (refused) {
      refused_press_.insert(press);
    } else {
      accepted_press_[press] = qb_.empty() ? 0 : qb_.back().id;
    }
    return;
  }
  if (send.action != quellbox::MUTE_TOGGLE.command || refused) return;
  const std::string state = message.value("state", "");
  if (state == quellbox::TOGGLE_STATE_OFF) {
    last_unmute_sent_ = send.at;
    return;
  }
  // Push-to-talk's mute: never sooner than the pacing after its press, but at once at an
  // ending.
  if (last_unmute_sent_ && !ending_at_ && send.at - *last_unmute_sent_ < limits::PTT_PACING) {
    fail(fmt::format("push-to-talk's mute went out {:.3f} s after its press",
                     seconds(send.at - *last_unmute_sent_)));
  }
  status_.reset();  // the mute state is push-to-talk's now
}

// ---- Invariants --------------------------------------------------------------------------------

// A press accepted on a connection that is still open, with QuellBox reading, has gone out.
void Simulation::check_press_frames() {
  if (qb_stalled_ || plugin_->held().to_quellbox > 0) return;
  for (const auto& [press, connection] : accepted_press_) {
    if (written_press_.contains(press) || connection == 0) continue;
    const auto& q = qb_[static_cast<std::size_t>(connection - 1)];
    if (q.plugin_gone || q.c->peer_closed()) continue;
    fail(fmt::format("press {}, accepted on connection {}, never went out", press, connection));
  }
}

// After a status and before the next press, Touch Portal shows the six values QuellBox
// reported; without a connection, the disconnected ones.
void Simulation::check_states_mirror_quellbox() {
  if (!tp_paired_ || tp_stalled_ || !tp_ || tp_->plugin_closed() || ending_at_) return;
  if (tp_->waiting(Connection::peer) > 0) return;
  // What the plugin has seen of the last connection: open, lost, or not yet known.
  const QbConnection* q = qb_.empty() ? nullptr : &qb_.back();
  if (q && !q->plugin_gone && (q->c->peer_closed() || q->c->plugin_reads_held())) return;
  const bool connected = q && !q->plugin_gone && q->upgraded;
  if (connected && !status_) return;
  for (std::size_t i = 0; i < quellbox::STATUS_FIELDS.size(); ++i) {
    const auto& field = quellbox::STATUS_FIELDS[i];
    const std::string expected = connected ? (*status_)[i] : std::string(field.disconnected_value);
    const auto it = tp_states_.find(std::string(field.state_id));
    const std::string shown = it == tp_states_.end() ? "(none)" : it->second;
    if (shown != expected) {
      return fail(fmt::format("Touch Portal shows {} = \"{}\", QuellBox {}: \"{}\"", field.state_id,
                              shown, connected ? "reported" : "is not connected", expected));
    }
  }
}

// A wait to reconnect ends when the interval in effect has passed since it began: a saved
// interval applies to the wait in progress.
void Simulation::check_reconnection_wait() {
  if (!link_started_ || ending_at_ || live_attempts_ > 0) return;
  const auto due = last_attempt_end_ + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(interval_));
  if (now() > due + 1ms) {
    fail(fmt::format("no attempt {:.3f} s into a wait of {:g} s",
                     seconds(now() - last_attempt_end_), interval_));
  }
}

// What the plugin holds of both peers' bytes stays within its caps.
void Simulation::check_memory_bounded() {
  const auto held = plugin_->held();
  if (held.from_touch_portal > limits::TP_MAX_LINE_BYTES + limits::TP_MAX_HELD_BYTES)
    fail(fmt::format("{} bytes from Touch Portal held", held.from_touch_portal));
  if (held.to_touch_portal > limits::TP_MAX_PENDING_BYTES)
    fail(fmt::format("{} bytes for Touch Portal held", held.to_touch_portal));
  if (held.to_quellbox > limits::QB_MAX_QUEUED_BYTES)
    fail(fmt::format("{} bytes for QuellBox held", held.to_quellbox));
}

// Push-to-talk let go and its pacing over: whenever QuellBox can be reached, the microphone
// push-to-talk opened is muted, also when the release came while QuellBox was away.
void Simulation::check_released_microphone_muted() {
  if (holding_ || !last_hold_at_ || now() < *last_hold_at_ + limits::PTT_PACING) return;
  const auto* q = qb_current();
  if (!q || !q->upgraded || q->close_sent || q->c->plugin_reads_held()) return;
  if (tp_ && tp_->waiting(Connection::plugin) > 0) return;
  if (plugin_->held().to_quellbox > 0) return;
  if (qb_mic_open_) fail("push-to-talk, let go, left the microphone open with QuellBox reachable");
}

// When QuellBox can still be reached at an ending, the microphone push-to-talk opened is
// closed before the plugin leaves.
void Simulation::check_microphone_muted_after_ending() {
  if (qb_mic_open_) fail("the plugin left with push-to-talk's microphone open");
}

// ---- The run -----------------------------------------------------------------------------------

void Simulation::note(std::string what) {
  digest_ = fnv(digest_, what);
  outcome_.steps.push_back(
      fmt::format("{:8.3f} s  {}", seconds(now().time_since_epoch()) - 3600, std::move(what)));
}

void Simulation::fail(std::string invariant) {
  if (!outcome_.passed) return;
  outcome_.passed = false;
  outcome_.failure = std::move(invariant);
}

// Runs the loop and the peers until neither has anything left to do.
void Simulation::settle() {
  for (int rounds = 0; rounds < 100000; ++rounds) {
    plugin_->loop().restart();
    auto ran = plugin_->loop().poll();
    if (pending_send_) settle_send(false);
    if (ran == 0 && clock_.fire_due()) ran = 1;
    const bool moved = peers_move();
    if (ran == 0 && !moved) return;
  }
  fail("the loop and the peers never came to rest");
}

bool Simulation::peers_move() {
  bool moved = tp_read();
  for (auto& q : qb_)
    moved = qb_read(q) || moved;
  for (auto& line : console_->take())
    digest_ = fnv(digest_, line);
  return moved;
}

void Simulation::advance(Clock::duration by) {
  clock_.advance(by, [this] { settle(); });
  settle();
}

void Simulation::step() {
  const int pick = static_cast<int>(choices_.below(100));
  auto* q = qb_current();
  const auto status_values = [&] {
    std::array<std::string, 6> values;
    for (std::size_t i = 0; i < 5; ++i)
      values[i] = choices_.percent(50) ? "active" : "inactive";
    values[5] = choices_.percent(50) ? "system" : "quellbox";
    return values;
  };
  if (pick < 18) {
    const int press = ++presses_;
    note(fmt::format("Touch Portal: custom action press-{}", press));
    status_.reset();
    tp_send(testing_support::action_line(quellbox::CUSTOM_ACTION_ID,
                                         fmt::format(R"([{{"id":"{}","value":"press-{}"}}])",
                                                     quellbox::CUSTOM_ACTION_NAME_FIELD, press)));
  } else if (pick < 22) {
    static constexpr std::array<std::string_view, 3> CHOICES{"Toggle", "On", "Off"};
    const auto choice = CHOICES[choices_.below(3)];
    note(fmt::format("Touch Portal: video toggle, {}", choice));
    status_.reset();
    tp_send(testing_support::action_line(
        "quellbox.action.toggle_video",
        fmt::format(R"([{{"id":"quellbox.action.toggle_video.choices","value":"{}"}}])", choice)));
  } else if (pick < 34) {
    const bool down = choices_.percent(holding_ ? 15 : 85);
    holding_ = down;
    if (down) last_hold_at_ = now();
    note(fmt::format("Touch Portal: push-to-talk {}", down ? "held" : "let go"));
    status_.reset();
    tp_send(testing_support::hold_line(down ? "down" : "up", quellbox::PUSH_TO_TALK_ID));
  } else if (pick < 37) {
    static constexpr std::array<std::string_view, 6> INTERVALS{"0.5", "1", "2", "5", "30", "120"};
    const auto interval = INTERVALS[choices_.below(INTERVALS.size())];
    note(fmt::format("Touch Portal: the reconnection interval saved as {} s", interval));
    tp_send(fmt::format(R"({{"type":"settings","values":[{{"{}":"{}"}}]}})",
                        quellbox::SETTING_RECONNECTION_INTERVAL, interval));
  } else if (pick < 45) {
    if (!q || !q->upgraded || q->close_sent)
      return note("QuellBox would report its status: not connected");
    const auto values = status_values();
    json message = {{"action", quellbox::UPDATE_STATUS}};
    for (std::size_t i = 0; i < values.size(); ++i)
      message[std::string(quellbox::STATUS_FIELDS[i].name)] = values[i];
    note("QuellBox: status " + message.dump());
    qb_send(*q, message.dump());
    status_ = values;
  } else if (pick < 47) {
    if (!q || !q->upgraded || q->close_sent)
      return note("QuellBox would list its actions: not connected");
    note("QuellBox: custom actions listed");
    qb_send(*q, R"({"action":"list-custom-actions","custom_actions":[{"name":"Clap"}]})");
  } else if (pick < 49) {
    if (!q) return note("QuellBox would close: not connected");
    note("QuellBox closes the connection");
    if (q->upgraded && !q->close_sent) {
      q->close_sent = true;
      q->c->put(testing_support::ws_frame::make(static_cast<testing_support::ws_frame::Opcode>(0x8),
                                                "\x03\xe9"));
    } else {
      q->c->close_peer();
    }
  } else if (pick < 51) {
    if (!q) return note("QuellBox would drop: not connected");
    note("QuellBox drops the connection");
    q->c->reset_peer();
  } else if (pick < 55) {
    reach_ = static_cast<Reach>(choices_.below(4));
    note(fmt::format("QuellBox now {} the next attempt", REACH_NAMES[static_cast<int>(reach_)]));
  } else if (pick < 57) {
    qb_stalled_ = !qb_stalled_;
    note(qb_stalled_ ? "QuellBox stops reading" : "QuellBox reads again");
  } else if (pick < 58) {
    if (!q) return note("QuellBox's bytes would be held back: not connected");
    q->c->hold_plugin_reads(!q->c->plugin_reads_held());
    note(q->c->plugin_reads_held() ? "QuellBox's bytes are held back" : "QuellBox's bytes flow");
  } else if (pick < 60) {
    tp_stalled_ = !tp_stalled_;
    note(tp_stalled_ ? "Touch Portal stops reading" : "Touch Portal reads again");
  } else if (pick < 61) {
    console_->stalled = !console_->stalled;
    note(console_->stalled ? "the console stops taking lines" : "the console takes lines again");
  } else if (pick < 62) {
    note("Touch Portal: \"Try again now\" clicked");
    tp_send(testing_support::notification_click_line(quellbox::UNREACHABLE_NOTIFICATION_ID,
                                                     quellbox::RETRY_OPTION_ID));
  } else if (pick < 63) {
    note("Touch Portal: \"Reconnect to QuellBox now\" pressed");
    tp_send(testing_support::action_line(quellbox::RECONNECT_ACTION_ID));
  } else if (pick < 80) {
    const auto by = milliseconds(1 + choices_.below(400));
    note(fmt::format("the clock moves on {} ms", by.count()));
    advance(by);
  } else if (pick < 92) {
    const auto next = clock_.next_in();
    if (!next) return note("the clock would move to the next timer: none armed");
    note(fmt::format("the clock moves to the next timer, {:.3f} s on", seconds(*next)));
    advance(*next);
  } else if (pick < 97) {
    const auto by = milliseconds(1000 + choices_.below(40000));
    note(fmt::format("the clock moves on {:.3f} s", seconds(by)));
    advance(by);
  } else if (choices_.percent(30)) {
    switch (choices_.below(4)) {
      case 0:
        return end_run("Touch Portal sends closePlugin");
      case 1:
        return end_run("Touch Portal closes its socket");
      case 2:
        return end_run("Ctrl-C");
      default:
        return end_run("SIGTERM");
    }
  } else {
    note("nothing happens");
  }
}

void Simulation::end_run(const std::string& how) {
  note(how);
  // Whether QuellBox can still be reached: connected, reading and read.
  const auto* q = qb_current();
  const bool reachable = q && q->upgraded && !q->close_sent && !qb_stalled_ &&
                         !q->c->plugin_reads_held() && reach_ == Reach::accepts;
  ending_at_ = now();
  if (how == "Touch Portal sends closePlugin") {
    tp_send(testing_support::CLOSE_PLUGIN);
  } else if (how == "Touch Portal closes its socket") {
    if (tp_) tp_->close_peer();
  } else if (machine_.signal_handler && *machine_.signal_handler) {
    const int signal = how == "Ctrl-C" ? SIGINT : SIGTERM;
    asio::post(plugin_->loop(), [handler = *machine_.signal_handler, signal] { handler(signal); });
  }
  settle();
  // The plugin ends within its budget, whatever the peers do.
  for (int i = 0; i < 400 && !stopped_; ++i)
    advance(5ms);
  if (!stopped_) return fail("the plugin had not ended 2 s after " + how);
  if (now() - *ending_at_ > limits::SHUTDOWN_BUDGET) {
    fail(
        fmt::format("the plugin took {:.3f} s to end after {}", seconds(now() - *ending_at_), how));
  }
  // QuellBox reads what is left.
  settle();
  if (reachable) check_microphone_muted_after_ending();
}

// Touch Portal starts the plugin: a first time, and again after each ending. QuellBox and what
// it holds carry over; what Touch Portal holds is the new pairing's.
void Simulation::start_plugin() {
  plugin_.reset();
  stopped_ = false;
  ending_at_.reset();
  tp_.reset();
  tp_buffer_.clear();
  tp_stalled_ = false;
  tp_paired_ = false;
  tp_states_.clear();
  tp_settings_.clear();
  holding_ = false;
  last_hold_at_.reset();
  link_started_ = false;
  live_attempts_ = 0;
  status_.reset();
  pending_send_.reset();
  last_unmute_sent_.reset();
  interval_ = quellbox::PLUGIN_WEBSOCKET_RECONNECTION;
  qb_mic_open_ = false;  // what an earlier run of the plugin left is not this one's
  quellbox::Options options;
  options.touch_portal = {"127.0.0.1", TP_PORT};
  options.quellbox = {"localhost", QB_PORT, "/"};
  options.log_sinks = {console_};
  options.plugin_log_level = spdlog::level::debug;
  options.machine = &machine_;
  plugin_ = std::make_unique<quellbox::QuellBoxPlugin>(std::move(options));
  note(fmt::format("Touch Portal starts the plugin; QuellBox {} an attempt",
                   REACH_NAMES[static_cast<int>(reach_)]));
  plugin_->start([this](int) { stopped_ = true; });
  settle();
}

Outcome Simulation::run() {
  console_ = std::make_shared<Console>(
      [this](spdlog::level::level_enum level, std::string_view text) { log_line(level, text); });
  reach_ = static_cast<Reach>(choices_.below(4));
  start_plugin();
  for (int i = 0; i < steps_ && outcome_.passed && !choices_.exhausted(); ++i) {
    if (stopped_) start_plugin();
    const auto began = Clock::now();
    step();
    settle();
    if (!stopped_ && !ending_at_) {
      check_press_frames();
      check_states_mirror_quellbox();
      check_reconnection_wait();
      check_released_microphone_muted();
    }
    check_memory_bounded();
    const auto took = Clock::now() - began;
    outcome_.longest_step_seconds = std::max(outcome_.longest_step_seconds, seconds(took));
    if (took > STEP_REAL_TIME_LIMIT) {
      fail(fmt::format("the step took {:.3f} s of real time: a stall", seconds(took)));
    }
    if (stopped_ && !ending_at_) fail("the plugin ended by itself");
  }
  if (outcome_.passed && !stopped_) end_run("Touch Portal sends closePlugin");
  plugin_.reset();
  outcome_.digest = digest_;
  return std::move(outcome_);
}

}  // namespace

Outcome simulate(Choices& choices, int steps, bool trace) {
  return Simulation(choices, steps, trace).run();
}

}  // namespace sim
