#include "world.hpp"

namespace sim::detail {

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

}  // namespace sim::detail
