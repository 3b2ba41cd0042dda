#include "plugin/push_to_talk.hpp"

#include "plugin/ids.hpp"
#include "plugin/quellbox_link.hpp"
#include "plugin/status_mirror.hpp"

namespace quellbox {

PushToTalk::PushToTalk(QuellBoxLink& link, StatusMirror& mirror) : link_(link), mirror_(mirror) {}

void PushToTalk::press() {
  {
    std::lock_guard lock(lock_);
    last_press_ = Clock::now();
  }
  link_.qb_websocket_send_action("toggle_mute", "off");
  mirror_.tp_set_state("mute", "inactive");
}

void PushToTalk::release() {
  {
    std::unique_lock lock(lock_);
    if (last_press_) {
      const auto open_until = *last_press_ + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(PTT_PACING_SECONDS));
      wake_.wait_until(lock, open_until, [this] { return stopping_; });
    }
  }
  link_.qb_websocket_send_action("toggle_mute", "on");
  mirror_.tp_set_state("mute", "active");
}

void PushToTalk::stop() {
  {
    std::lock_guard lock(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
}

}  // namespace quellbox
