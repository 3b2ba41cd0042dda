/*
 * Shows a notification when an outage has lasted for after_. The events only change the flags and
 * the due time, and rearm() then works out from them whether the timer waits or is cancelled. Once
 * show() has run, a further notification needs lost() to set a new due time.
 */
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
                                     Interval interval, io::Timers& timers, Clock::duration after)
    : touch_portal_(touch_portal),
      log_(std::move(log)),
      address_(std::move(address)),
      interval_(std::move(interval)),
      after_(after),
      timers_(timers),
      timer_(timers.timer()) {}

// Leaves due_ alone: with after_ at 60 s and a loss at second 100, turning the notice off at 120
// and on at 150 still shows it at 160.
void UnreachableNotice::set_enabled(bool enabled) {
  enabled_ = enabled;
  rearm();
}

void UnreachableNotice::paired() {
  // A second pairing does not restart an outage already counting, nor one already told.
  if (connected_ || due_ || told_) return;
  due_ = timers_.now() + after_;
  rearm();
}

void UnreachableNotice::opened() {
  connected_ = true;
  told_ = false;
  due_.reset();
  rearm();
}

void UnreachableNotice::lost() {
  connected_ = false;
  due_ = timers_.now() + after_;
  rearm();
}

// Keeps just the latest reason, for message() to read later. The timer is not touched, so repeated
// failures do not postpone the notice.
void UnreachableNotice::attempt_failed(std::string_view reason) {
  reason_ = reason;
}

// Final, as nothing resets stopped_: a later lost() may set due_ again, but rearm() then only
// cancels.
void UnreachableNotice::stop() {
  stopped_ = true;
  due_.reset();
  rearm();
}

// Turned off, the outage stays due, so that turning it on again during the same outage shows
// it (at once if its time has passed).
void UnreachableNotice::rearm() {
  if (stopped_ || connected_ || !due_ || !enabled_) return timer_->cancel();
  timer_->wait_until(*due_, [this] { show(); });
}

void UnreachableNotice::show() {
  // Both are set before the send, so a notification that fails still counts as told and is not
  // tried again by paired().
  due_.reset();
  told_ = true;
  log_->info("QuellBox has been out of reach for {:g} s: showing Touch Portal a notification",
             std::chrono::duration<double>(after_).count());
  try {
    touch_portal_.show_notification(
        UNREACHABLE_NOTIFICATION_ID, UNREACHABLE_NOTIFICATION_TITLE, message(),
        {{std::string(RETRY_OPTION_ID), std::string(RETRY_OPTION_TITLE)}});
  } catch (const std::exception& e) {
    log_->debug("Notification not shown: {}", e.what());
  }
}

// Built when the notice is shown, so interval_() gives the retry interval of that moment.
std::string UnreachableNotice::message() const {
  const std::string why = reason_.empty() ? "" : fmt::format(" ({})", reason_);
  return fmt::format(
      "The plugin cannot reach QuellBox at {}{}. Start QuellBox on this computer: the plugin "
      "connects to it by itself, trying every {:g} s.",
      address_, why, interval_().count());
}

}  // namespace quellbox
