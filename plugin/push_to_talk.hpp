// Push-to-talk: a press unmutes, its release mutes again, with the microphone open for at
// least PTT_PACING_SECONDS as QuellBox sees it, however short the tap.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace quellbox {

class QuellBoxLink;
class StatusMirror;

class PushToTalk {
 public:
  using Clock = std::chrono::steady_clock;

  PushToTalk(QuellBoxLink& link, StatusMirror& mirror);

  // Unmutes, and shows the mute state "inactive".
  void press();
  // Waits out what is left of the pacing since the latest press, then mutes and shows "active".
  void release();
  // The plugin stops: a release waiting out the pacing stops waiting.
  void stop();

 private:
  QuellBoxLink& link_;
  StatusMirror& mirror_;

  std::mutex lock_;
  std::condition_variable wake_;                 // a pacing sleep has something to look at
  std::optional<Clock::time_point> last_press_;  // nothing until the first press
  bool stopping_ = false;
};

}  // namespace quellbox
