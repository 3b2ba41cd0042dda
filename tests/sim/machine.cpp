/*
 * Decides how the plugin's connection attempts end. Those to Touch Portal's port go to
 * tp_accept(); the others count in live_attempts_ and end as reach_ says. The state is shared and
 * can outlive its connector, so a handler or timer that runs later looks at it before acting.
 */
#include "world.hpp"

namespace sim::detail {

// ---- Connectors ------------------------------------------------------------------------------

SimConnector::~SimConnector() {
  // Still live means no outcome was delivered; abandoned() then starts the reconnection wait for
  // QuellBox.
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
      // Posted, so done does not run inside connect().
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
      // The attempt stays live until its connector is destroyed.
      return;
  }
}

}  // namespace sim::detail
