// A clock that moves only when the test moves it, with timers that fire as it passes their
// time: advance() runs the callbacks that fall due, earliest first (in arming order for the
// same time), each at its own time, as the loop would run them. No real time passes.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "io/timers.hpp"

namespace testing_support {

class FakeTimers final : public io::Timers {
 public:
  Clock::time_point now() override { return now_; }

  std::unique_ptr<io::Timer> timer() override {
    auto wait = std::make_shared<Wait>();
    waits_.push_back(wait);
    return std::make_unique<FakeTimer>(*this, std::move(wait));
  }

  // `settle`, if any, runs after each callback, as the loop runs what the callback began.
  void advance(Clock::duration by, const std::function<void()>& settle = {}) {
    const auto until = now_ + by;
    while (auto wait = next_due(until)) {
      now_ = std::max(now_, wait->at);
      wait->armed = false;
      auto due = std::exchange(wait->due, nullptr);
      due();
      if (settle) settle();
    }
    now_ = until;
  }

  // Runs the callback of the earliest wait whose time has come, if any, as the loop runs a
  // timer armed for a time already past. True when one ran.
  bool fire_due() {
    auto wait = next_due(now_);
    if (!wait) return false;
    wait->armed = false;
    auto due = std::exchange(wait->due, nullptr);
    due();
    return true;
  }

  // Waits armed now.
  std::size_t armed() const {
    return static_cast<std::size_t>(std::ranges::count_if(
        waits_, [](const auto& weak) { return weak.lock() && weak.lock()->armed; }));
  }

  // The time the earliest armed wait falls due, if any.
  std::optional<Clock::duration> next_in() const {
    std::optional<Clock::duration> next;
    for (const auto& weak : waits_)
      if (auto wait = weak.lock(); wait && wait->armed && (!next || wait->at - now_ < *next))
        next = wait->at - now_;
    return next;
  }

 private:
  struct Wait {
    Clock::time_point at;
    std::function<void()> due;
    std::uint64_t order = 0;
    bool armed = false;
  };

  class FakeTimer final : public io::Timer {
   public:
    FakeTimer(FakeTimers& timers, std::shared_ptr<Wait> wait)
        : timers_(timers), wait_(std::move(wait)) {}
    ~FakeTimer() override { cancel(); }
    void wait_until(Clock::time_point at, std::function<void()> due) override {
      wait_->at = at;
      wait_->due = std::move(due);
      wait_->order = ++timers_.armings_;
      wait_->armed = true;
    }
    void cancel() noexcept override {
      wait_->armed = false;
      wait_->due = nullptr;
    }

   private:
    FakeTimers& timers_;
    std::shared_ptr<Wait> wait_;
  };

  std::shared_ptr<Wait> next_due(Clock::time_point until) {
    std::shared_ptr<Wait> next;
    std::erase_if(waits_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : waits_) {
      auto wait = weak.lock();
      if (!wait || !wait->armed || wait->at > until) continue;
      if (!next || wait->at < next->at || (wait->at == next->at && wait->order < next->order))
        next = wait;
    }
    return next;
  }

  Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1);
  std::uint64_t armings_ = 0;
  std::vector<std::weak_ptr<Wait>> waits_;
};

}  // namespace testing_support
