#include "io/timers.hpp"

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace io {
namespace {

// The wait's state is shared with the handler Asio holds, so that a timer destroyed while its
// handler is queued leaves nothing dangling; the token tells a handler that fired before a
// cancel or a new wait that it is stale.
class SteadyTimer final : public Timer {
 public:
  explicit SteadyTimer(boost::asio::io_context& loop) : state_(std::make_shared<State>(loop)) {}
  ~SteadyTimer() override { cancel(); }

  void wait_until(Clock::time_point at, std::function<void()> due) override {
    state_->due = std::move(due);
    state_->timer.expires_at(at);
    state_->timer.async_wait(
        [state = state_, token = ++state_->token](const boost::system::error_code& ec) {
          if (ec || token != state->token) return;
          auto callback = std::exchange(state->due, nullptr);
          if (callback) callback();
        });
  }

  void cancel() noexcept override {
    ++state_->token;
    state_->due = nullptr;
    state_->timer.cancel();
  }

 private:
  struct State {
    explicit State(boost::asio::io_context& loop) : timer(loop) {}
    boost::asio::steady_timer timer;
    std::function<void()> due;
    unsigned token = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<Timer> LoopTimers::timer() {
  return std::make_unique<SteadyTimer>(loop_);
}

}  // namespace io
