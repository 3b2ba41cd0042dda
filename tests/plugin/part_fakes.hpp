// What the plugin's parts are given in place of the outside, so that each is tested alone:
// recorders of what Touch Portal is told and what QuellBox is sent, and a pacing clock the test
// moves. No sockets, no real time.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "net/quellbox_protocol.hpp"
#include "net/ws_link.hpp"
#include "plugin/outputs.hpp"
#include "plugin/pacing_clock.hpp"

namespace parts {

// What Touch Portal is told, a line per call: "state ID VALUE", "states ID=VALUE ...",
// "setting NAME=VALUE", "choices ID [...]", "notification ID: TITLE | MESSAGE | OPTION=TITLE ...".
class TouchPortalRecorder final : public quellbox::TouchPortalOut {
 public:
  void state_update(std::string_view id, std::string_view value) override {
    add(fmt::format("state {}={}", id, value));
  }
  void state_update_many(const std::vector<std::pair<std::string, std::string>>& states) override {
    std::string line = "states";
    for (const auto& [id, value] : states)
      line += fmt::format(" {}={}", id, value);
    add(std::move(line));
  }
  void setting_update(std::string_view name, std::string_view value) override {
    add(fmt::format("setting {}={}", name, value));
  }
  void choice_update(std::string_view id, const std::vector<std::string>& values) override {
    add(fmt::format("choices {} {}", id, values));
  }
  void show_notification(std::string_view id, std::string_view title, std::string_view message,
                         const std::vector<host::NotificationOption>& options) override {
    std::string line = fmt::format("notification {}: {} | {} |", id, title, message);
    for (const auto& option : options)
      line += fmt::format(" {}={}", option.id, option.title);
    add(std::move(line));
  }

  // What was told since the last call, in order.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// What QuellBox is sent, as the frames' text; while `connected` is false each send throws as
// the link does.
class QuellBoxRecorder final : public quellbox::QuellBoxOut {
 public:
  void qb_websocket_send_action(std::string_view action, std::string_view state) override {
    std::lock_guard lock(mutex_);
    if (!connected) throw net::NotConnected();
    frames_.push_back(net::quellbox::command(action, state));
  }

  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(frames_, {});
  }

  bool connected = true;  // set by the test thread between calls

 private:
  std::mutex mutex_;
  std::vector<std::string> frames_;
};

// A clock that moves only when the test moves it or a sleep runs out. A sleep returns at once:
// either `done()` is already true, or the clock jumps to its deadline. `during_next_sleep`, if
// set, runs first inside the next sleep, with the sleeper's lock released, as another thread
// would run while the sleeper waits.
class FakePacingClock final : public quellbox::PacingClock {
 public:
  Clock::time_point now() override { return now_; }

  void sleep_until(std::unique_lock<std::mutex>& lock, std::condition_variable&,
                   Clock::time_point deadline, const std::function<bool()>& done) override {
    if (done() || deadline <= now_) return;
    if (auto meanwhile = std::exchange(during_next_sleep, nullptr)) {
      lock.unlock();
      meanwhile();
      lock.lock();
      if (done()) return;
    }
    slept.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now_));
    now_ = std::max(now_, deadline);
  }

  void advance(Clock::duration by) { now_ += by; }

  std::function<void()> during_next_sleep;
  std::vector<std::chrono::milliseconds> slept;  // the length of each sleep that ran out

 private:
  Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1);
};

}  // namespace parts
