#include "plugin/push_to_talk.hpp"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "plugin/quellbox_link.hpp"
#include "plugin/status_mirror.hpp"
#include "tables/ids.hpp"

namespace quellbox {
namespace {

constexpr auto PACING = std::chrono::duration_cast<PushToTalk::Clock::duration>(
    std::chrono::duration<double>(PTT_PACING_SECONDS));

}  // namespace

PushToTalk::PushToTalk(QuellBoxLink& link, StatusMirror& mirror,
                       std::shared_ptr<spdlog::logger> log)
    : link_(link), mirror_(mirror), log_(std::move(log)) {}

void PushToTalk::press() {
  std::lock_guard lock(lock_);
  if (stopping_) return;
  last_press_ = Clock::now();
  ++presses_;
  held_ = true;
  wake_.notify_all();
  link_.qb_websocket_send_action("toggle_mute", "off");
  open_ = true;
  mirror_.tp_set_state("mute", "inactive");
}

void PushToTalk::release() {
  std::unique_lock lock(lock_);
  held_ = false;
  const auto press = presses_;
  const auto overtaken_or_stopping = [&] { return stopping_ || presses_ != press; };
  if (last_press_) wake_.wait_until(lock, *last_press_ + PACING, overtaken_or_stopping);
  if (overtaken_or_stopping()) return;
  try {
    mute_locked();
  } catch (...) {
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
  try {
    link_.qb_websocket_send_action("toggle_mute", "on");
  } catch (const std::exception& e) {
    log_->debug("Push-to-talk's mute not sent at shutdown: {}", e.what());
  }
}

void PushToTalk::mute_locked() {
  link_.qb_websocket_send_action("toggle_mute", "on");
  open_ = false;
  owed_ = false;
  mirror_.tp_set_state("mute", "active");
}

}  // namespace quellbox
