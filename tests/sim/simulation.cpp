/*
 * Drives one simulated run: each step draws an outside event, applies it, lets the plugin and the
 * peers come to rest, then checks the invariants. The draws come from a Choices, and the events
 * act on the two peers' connections, the console and the simulated clock, which share the
 * Simulation's state. settle() is the hinge: whatever is sent or moved has its effect there, so
 * checks are made only after it. Step texts, exchanged bytes and console lines feed one digest, so
 * the order of draws and of hashing is part of a run's identity. An ended plugin is started again
 * at the next step, with QuellBox's side kept.
 */
#include "simulation.hpp"

#include "world.hpp"

namespace sim {

// The state moves by a fixed odd constant, wrapping modulo 2^64, so it passes through every 64-bit
// value before repeating; the shifts and multiplications only mix the result. Changing any of it
// gives every seed a different run.
std::uint64_t SeededChoices::next() {
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Two bytes, high one first, make a choice from 0 to 65535: 0x01 0x2c is 300, which below(100)
// turns into 0. A lone last byte is the high half, with a zero below it. at_ moves on past the
// end, which exhausted() allows for.
std::uint64_t ByteChoices::next() {
  std::uint64_t value = 0;
  for (int i = 0; i < 2; ++i, ++at_)
    value = (value << 8) | (at_ < size_ ? data_[at_] : 0);
  return value;
}

namespace detail {

// ---- The run -----------------------------------------------------------------------------------

void Simulation::note(std::string what) {
  // Only the text is hashed, not the time printed with it, and it has to be hashed before the move
  // below empties it.
  digest_ = fnv(digest_, what);
  outcome_.steps.push_back(
      fmt::format("{:8.3f} s  {}", seconds(now().time_since_epoch()) - 3600, std::move(what)));
}

// The first failure is kept; later ones in the same step are often its consequences and would hide
// it.
void Simulation::fail(std::string invariant) {
  if (!outcome_.passed) return;
  outcome_.passed = false;
  outcome_.failure = std::move(invariant);
}

// Runs the loop and the peers until neither has anything left to do.
void Simulation::settle() {
  // The bound turns an endless exchange between plugin and peers into a failure instead of a hang.
  for (int rounds = 0; rounds < 100000; ++rounds) {
    // poll() leaves the loop stopped once it runs out of work, and a stopped loop runs nothing
    // until it is restarted.
    plugin_->loop().restart();
    auto ran = plugin_->loop().poll();
    // A send still pending after the handlers ran was not refused, so it is settled as such before
    // the peers read what was written.
    if (pending_send_) settle_send(false);
    // Due timers fire only when the loop had nothing ready. Firing counts as work, so another
    // round runs what they posted.
    if (ran == 0 && clock_.fire_due()) ran = 1;
    const bool moved = peers_move();
    if (ran == 0 && !moved) return;
  }
  fail("the loop and the peers never came to rest");
}

// Tells whether either peer did anything, which keeps settle() going. qb_read() stands before the
// || so that every connection is read, even after one has moved. Console lines are drained into
// the digest but do not count as movement.
bool Simulation::peers_move() {
  bool moved = tp_read();
  for (auto& q : qb_)
    moved = qb_read(q) || moved;
  for (auto& line : console_->take())
    digest_ = fnv(digest_, line);
  return moved;
}

// The clock is given settle() to run as it moves, and the last call brings everything to rest at
// the new time.
void Simulation::advance(Clock::duration by) {
  clock_.advance(by, [this] { settle(); });
  settle();
}

// Draws one number from 0 to 99 and compares it with rising bounds, so an event's share is the gap
// between its bound and the one before: 18 to 21 is a video toggle, 4 in 100. Events that need a
// connection note its absence and still use up the step. Moving a bound or adding a draw changes
// what existing seeds do.
void Simulation::step() {
  const int pick = static_cast<int>(choices_.below(100));
  auto* q = qb_current();
  // A lambda, so that its six draws are made only when a status is really sent.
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
    // The last status stops being the expected one once Touch Portal asks for something; the other
    // actions below drop it too.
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
    // Buttons mostly alternate: a free one is pressed 85 times in 100, a held one stays down 15 in
    // 100, which sends a repeated "down".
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
    // Values and STATUS_FIELDS are paired by index, so the system or quellbox value must stay last
    // in both.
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
    // An upgraded connection gets a WebSocket close frame, once. Before the upgrade, or when that
    // frame has already gone, the stream itself is closed.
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
    // The draw covers the four values of Reach, which also index REACH_NAMES. Connections already
    // made are not touched.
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
    note(console_->stalled ? std::string("the console stops taking lines")
                           : fmt::format("the console takes lines again, {} dropped meanwhile",
                                         std::exchange(console_->dropped, 0)));
  } else if (pick < 62) {
    note("Touch Portal: \"Try again now\" clicked");
    tp_send(testing_support::notification_click_line(quellbox::UNREACHABLE_NOTIFICATION_ID,
                                                     quellbox::RETRY_OPTION_ID));
  } else if (pick < 63) {
    note("Touch Portal: \"Reconnect to QuellBox now\" pressed");
    tp_send(testing_support::action_line(quellbox::RECONNECT_ACTION_ID));
  } else if (pick < 80) {
    // From 1 to 400 ms, never zero, so time does move.
    const auto by = milliseconds(1 + choices_.below(400));
    note(fmt::format("the clock moves on {} ms", by.count()));
    advance(by);
  } else if (pick < 92) {
    const auto next = clock_.next_in();
    if (!next) return note("the clock would move to the next timer: none armed");
    note(fmt::format("the clock moves to the next timer, {:.3f} s on", seconds(*next)));
    advance(*next);
  } else if (pick < 97) {
    // From 1 to just under 41 s, enough to pass several timers in one step.
    const auto by = milliseconds(1000 + choices_.below(40000));
    note(fmt::format("the clock moves on {:.3f} s", seconds(by)));
    advance(by);
  } else if (choices_.percent(30)) {
    // Reached in about 0.9 of 100 steps (3 in 100, then 30 in 100), so most endings come after a
    // long history.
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

// The text is both the note and the selector: it must match the strings in step() and run()
// exactly, as one not listed here is treated as SIGTERM.
void Simulation::end_run(const std::string& how) {
  note(how);
  // Whether QuellBox can still be reached: connected, reading and read.
  const auto* q = qb_current();
  // Worked out before the ending is sent, since the ending itself changes these conditions.
  const bool reachable = q && q->upgraded && !q->close_sent && !qb_stalled_ &&
                         !q->c->plugin_reads_held() && reach_ == Reach::accepts;
  ending_at_ = now();
  if (how == "Touch Portal sends closePlugin") {
    tp_send(testing_support::CLOSE_PLUGIN);
  } else if (how == "Touch Portal closes its socket") {
    if (tp_) tp_->close_peer();
  } else if (machine_.signal_handler && *machine_.signal_handler) {
    const int signal = how == "Ctrl-C" ? SIGINT : SIGTERM;
    // The handler is copied into the posted task, so the task stays valid if the plugin drops its
    // signal watch first.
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
  // The old plugin goes first, so that anything its teardown changes here is overwritten by the
  // resets below. presses_ is not reset: press numbers stay unique across restarts.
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
  // machine_ is declared before plugin_, so it outlives the plugin that holds this pointer.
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
    // Clock::now() is the real clock, used only to catch a step that blocks the thread; now() is
    // the simulated one.
    const auto began = Clock::now();
    step();
    settle();
    // These four checks describe a running plugin, so they are skipped once it is ending or has
    // ended; the memory bound holds regardless.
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
    // ending_at_ is set only by end_run(), so a stop without it was nobody's request.
    if (stopped_ && !ending_at_) fail("the plugin ended by itself");
  }
  // A run that used up its steps or choices still exercises an ending.
  if (outcome_.passed && !stopped_) end_run("Touch Portal sends closePlugin");
  // Destroyed while the record is still whole, as its last log lines would reach log_line(). The
  // outcome is moved out after that, so a Simulation runs once.
  plugin_.reset();
  outcome_.digest = digest_;
  return std::move(outcome_);
}

}  // namespace detail

// The choices are used up by the run: repeating it takes a fresh Choices from the same seed or
// bytes, not the same object.
Outcome simulate(Choices& choices, int steps, bool trace) {
  return detail::Simulation(choices, steps, trace).run();
}

}  // namespace sim
