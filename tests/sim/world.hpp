// The simulation's world: the simulated machine, Touch Portal and QuellBox, the console, and
// the Simulation that runs them with the plugin, shared by its parts (simulation.cpp: the run
// and the scheduler; machine.cpp: the connectors; peers.cpp: both peers; invariants.cpp: what
// the plugin's log says of its sends, and the checks). Threads: the simulator's one thread.
#pragma once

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

#include "simulation.hpp"

namespace sim::detail {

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

inline std::uint64_t fnv(std::uint64_t hash, std::string_view bytes) {
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

inline double seconds(Clock::duration d) {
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

}  // namespace sim::detail
