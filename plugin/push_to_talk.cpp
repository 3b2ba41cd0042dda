#include "plugin/push_to_talk.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "plugin/status_mirror.hpp"
#include "tables/ids.hpp"
#include "tables/limits.hpp"

namespace quellbox {
namespace {

constexpr auto PACING = std::chrono::duration_cast<PushToTalk::Clock::duration>(limits::PTT_PACING);

// Push-to-talk drives the mute toggle's command: "off" unmutes, "on" mutes.
std::uint64_t send_mute(QuellBoxOut& quellbox, bool mute) {
  return quellbox.send_toggle(MUTE_TOGGLE.command, mute ? TOGGLE_STATE_ON : TOGGLE_STATE_OFF);
}

}  // namespace

PushToTalk::PushToTalk(QuellBoxOut& quellbox, StatusMirror& mirror,
                       std::shared_ptr<spdlog::logger> log, io::Timers& timers)
    : quellbox_(quellbox),
      mirror_(mirror),
      log_(std::move(log)),
      timers_(timers),
      pacing_(timers.timer()) {}

void PushToTalk::press() {
  if (stopping_) return;
  last_press_ = timers_.now();
  held_ = true;
  pacing_->cancel();
  send_mute(quellbox_, false);
  open_ = true;
  // A mute owed from an earlier outage is this press's release's to send now, after its
  // pacing: sent when QuellBox comes back, it would close the microphone too soon.
  owed_ = false;
  mirror_.tp_set_state(MUTE_TOGGLE.status_name, STATUS_INACTIVE);
}

void PushToTalk::release() {
  held_ = false;
  if (stopping_) return;
  if (last_press_ && timers_.now() < *last_press_ + PACING) {
    pacing_->wait_until(*last_press_ + PACING, [this] { paced_mute(); });
    return;
  }
  mute_for_release();
}

// Reported as the release's own failure would have been, had it waited on its thread.
void PushToTalk::paced_mute() noexcept {
  try {
    mute_for_release();
  } catch (const std::exception& e) {
    log_->error("Exception in {} handler: {}", "onHold_up", e.what());
  } catch (...) {
    log_->error("Exception in {} handler: {}", "onHold_up", "unknown exception");
  }
}

void PushToTalk::mute_for_release() {
  try {
    mute();
  } catch (...) {
    if (open_) owed_ = true;
    throw;
  }
}

void PushToTalk::send_owed_mute() {
  if (!owed_ || held_ || stopping_) return;
  log_->debug("Push-to-talk sending the mute it owes");
  mute();
}

void PushToTalk::connection_lost(std::uint64_t unwritten_from) {
  if (!mute_ticket_ || *mute_ticket_ < unwritten_from || open_ || stopping_) return;
  log_->debug("Push-to-talk's mute was lost with the connection: it is owed");
  mute_ticket_.reset();
  open_ = true;
  owed_ = true;
}

void PushToTalk::stop() {
  if (stopping_) return;
  stopping_ = true;
  pacing_->cancel();
  if (!open_) return;
  open_ = false;
  owed_ = false;
  try {
    send_mute(quellbox_, true);
  } catch (const std::exception& e) {
    log_->debug("Push-to-talk's mute not sent at shutdown: {}", e.what());
  }
}

void PushToTalk::mute() {
  mute_ticket_ = send_mute(quellbox_, true);
  open_ = false;
  owed_ = false;
  mirror_.tp_set_state(MUTE_TOGGLE.status_name, STATUS_ACTIVE);
}

}  // namespace quellbox
