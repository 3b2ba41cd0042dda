/*
 * Turns presses and releases into unmute and mute commands, holding one lock across each state
 * change and its send. A release sleeps with that lock given up, so a newer press or the stop can
 * overtake it. A mute that fails is kept as a debt, which send_owed_mute pays after a reconnect.
 */
#include "plugin/push_to_talk.hpp"

#include <exception>
#include <functional>
#include <utility>

#include <spdlog/spdlog.h>

#include "plugin/status_mirror.hpp"
#include "tables/ids.hpp"

namespace quellbox {
namespace {

constexpr auto PACING = std::chrono::duration_cast<PushToTalk::Clock::duration>(
    std::chrono::duration<double>(PTT_PACING_SECONDS));

// Push-to-talk drives the mute toggle's command: "off" unmutes, "on" mutes.
void send_mute(QuellBoxOut& quellbox, bool mute) {
  quellbox.qb_websocket_send_action(MUTE_TOGGLE.command, mute ? TOGGLE_STATE_ON : TOGGLE_STATE_OFF);
}

}  // namespace

PushToTalk::PushToTalk(QuellBoxOut& quellbox, StatusMirror& mirror,
                       std::shared_ptr<spdlog::logger> log, PacingClock* clock)
    : quellbox_(quellbox),
      mirror_(mirror),
      log_(std::move(log)),
      clock_(clock != nullptr ? *clock : steady_clock_) {}

void PushToTalk::press() {
  std::lock_guard lock(lock_);
  if (stopping_) return;
  last_press_ = clock_.now();
  ++presses_;
  held_ = true;
  wake_.notify_all();
  send_mute(quellbox_, false);
  // Reached only if the unmute was accepted, so open_ never claims an unmute that threw.
  open_ = true;
  mirror_.tp_set_state(MUTE_TOGGLE.status_name, STATUS_INACTIVE);
}

void PushToTalk::release() {
  std::unique_lock lock(lock_);
  held_ = false;
  // Tells this release whether it is still the latest: if it waits with press 1 and a second press
  // makes presses_ 2, it returns without muting.
  const auto press = presses_;
  const std::function<bool()> overtaken_or_stopping = [&] {
    return stopping_ || presses_ != press;
  };
  if (last_press_) clock_.sleep_until(lock, wake_, *last_press_ + PACING, overtaken_or_stopping);
  if (overtaken_or_stopping()) return;
  try {
    mute_locked();
  } catch (...) {
    // open_ is still true only if the mute itself failed; when just the state update threw,
    // nothing is owed.
    if (open_) owed_ = true;
    throw;
  }
}

void PushToTalk::send_owed_mute() {
  std::lock_guard lock(lock_);
  if (!owed_ || held_ || stopping_) return;
  log_->debug("Push-to-talk sending the mute it owes");
  mute_locked();
}

void PushToTalk::stop() {
  std::lock_guard lock(lock_);
  if (stopping_) return;
  stopping_ = true;
  wake_.notify_all();
  if (!open_) return;
  open_ = false;
  owed_ = false;
  // Caught because the plugin's destructor also calls stop().
  try {
    send_mute(quellbox_, true);
  } catch (const std::exception& e) {
    log_->debug("Push-to-talk's mute not sent at shutdown: {}", e.what());
  }
}

void PushToTalk::mute_locked() {
  send_mute(quellbox_, true);
  open_ = false;
  owed_ = false;
  mirror_.tp_set_state(MUTE_TOGGLE.status_name, STATUS_ACTIVE);
}

}  // namespace quellbox
