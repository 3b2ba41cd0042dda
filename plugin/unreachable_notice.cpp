#include "plugin/unreachable_notice.hpp"

#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "tables/ids.hpp"

namespace quellbox {

UnreachableNotice::UnreachableNotice(TouchPortalOut& touch_portal,
                                     std::shared_ptr<spdlog::logger> log, std::string address,
                                     Interval interval, Clock::duration after, PacingClock* clock)
    : touch_portal_(touch_portal),
      log_(std::move(log)),
      address_(std::move(address)),
      interval_(std::move(interval)),
      after_(after),
      clock_(clock != nullptr ? *clock : steady_clock_) {}

UnreachableNotice::~UnreachableNotice() {
  stop();
  if (watcher_.joinable()) watcher_.join();
}

void UnreachableNotice::set_enabled(bool enabled) {
  std::lock_guard lock(lock_);
  enabled_ = enabled;
  changed_.notify_all();
}

void UnreachableNotice::paired() {
  std::lock_guard lock(lock_);
  // A second pairing does not restart an outage already counting, nor one already told.
  if (connected_ || due_ || told_) return;
  due_ = clock_.now() + after_;
  changed_.notify_all();
}

void UnreachableNotice::opened() {
  std::lock_guard lock(lock_);
  connected_ = true;
  told_ = false;
  due_.reset();
  changed_.notify_all();
}

void UnreachableNotice::lost() {
  std::lock_guard lock(lock_);
  connected_ = false;
  due_ = clock_.now() + after_;
  changed_.notify_all();
}

void UnreachableNotice::attempt_failed(std::string_view reason) {
  std::lock_guard lock(lock_);
  reason_ = reason;
}

void UnreachableNotice::stop() {
  std::lock_guard lock(lock_);
  stopped_ = true;
  due_.reset();
  changed_.notify_all();
}

void UnreachableNotice::watch() {
  std::lock_guard lock(lock_);
  if (watcher_.joinable() || stopped_) return;
  watcher_ = std::thread([this] { run_watch(); });
}

std::optional<UnreachableNotice::Clock::time_point> UnreachableNotice::show_if_due() {
  std::lock_guard lock(lock_);
  if (stopped_ || connected_ || !due_) return std::nullopt;
  // Turned off: kept due, so that turning it on again during the same outage shows it.
  if (!enabled_ || clock_.now() < *due_) return due_;
  due_.reset();
  told_ = true;
  log_->info("QuellBox has been out of reach for {:g} s: showing Touch Portal a notification",
             std::chrono::duration<double>(after_).count());
  try {
    // Touch Portal's client only queues the line: holding the lock meanwhile is cheap.
    touch_portal_.show_notification(
        UNREACHABLE_NOTIFICATION_ID, UNREACHABLE_NOTIFICATION_TITLE, message_locked(),
        {{std::string(RETRY_OPTION_ID), std::string(RETRY_OPTION_TITLE)}});
  } catch (const std::exception& e) {
    log_->debug("Notification not shown: {}", e.what());
  }
  return std::nullopt;
}

std::string UnreachableNotice::message_locked() const {
  const std::string why = reason_.empty() ? "" : fmt::format(" ({})", reason_);
  return fmt::format(
      "The plugin cannot reach QuellBox at {}{}. Start QuellBox on this computer: the plugin "
      "connects to it by itself, trying every {:g} s.",
      address_, why, interval_().count());
}

void UnreachableNotice::run_watch() {
  std::unique_lock lock(lock_);
  while (!stopped_) {
    if (!due_ || !enabled_ || connected_) {
      changed_.wait(lock);
    } else if (const auto due = *due_; clock_.now() < due) {
      changed_.wait_until(lock, due);
    } else {
      lock.unlock();
      show_if_due();
      lock.lock();
    }
  }
}

}  // namespace quellbox
