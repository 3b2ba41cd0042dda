// Push-to-talk: a press unmutes, its release mutes again, with the microphone open for at
// least PTT_PACING_SECONDS as QuellBox sees it, however short the tap. The microphone is never
// left open by it: a mute that could not go out is sent when QuellBox is back, and the
// plugin's shutdown sends the one still due.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <spdlog/fwd.h>

#include "plugin/outputs.hpp"
#include "plugin/pacing_clock.hpp"

namespace quellbox {

class StatusMirror;

class PushToTalk {
 public:
  using Clock = PacingClock::Clock;

  // `clock` paces the releases; the steady clock unless a test gives its own.
  PushToTalk(QuellBoxOut& quellbox, StatusMirror& mirror, std::shared_ptr<spdlog::logger> log,
             PacingClock* clock = nullptr);

  // Unmutes and shows the mute state "inactive". Does nothing once stopped.
  void press();
  // Waits out what is left of the pacing since the latest press, then mutes and shows "active".
  // Sends nothing when a newer press comes meanwhile (its own release mutes) or the plugin
  // stops (the stop mutes). A mute that finds the link down after an unmute went out is owed.
  void release();
  // The link is open again: sends the mute a release owes, unless push-to-talk is held now.
  void send_owed_mute();
  // The plugin stops: mutes at once if push-to-talk has unmuted and its mute has not gone out
  // (held, or its release waiting out the pacing), and ends every pacing sleep. Call before the
  // link is closed.
  void stop();

 private:
  // Sends the mute and shows "active"; lock_ held.
  void mute_locked();

  QuellBoxOut& quellbox_;
  StatusMirror& mirror_;
  std::shared_ptr<spdlog::logger> log_;
  SteadyPacingClock steady_clock_;
  PacingClock& clock_;

  // Held while sending, so that a press, a release, an owed mute and the stop each see what
  // the others sent; the sends only queue the frame.
  std::mutex lock_;
  std::condition_variable wake_;                 // a pacing sleep has something to look at
  std::optional<Clock::time_point> last_press_;  // nothing until the first press
  std::uint64_t presses_ = 0;                    // overtakes the releases of older presses
  bool held_ = false;                            // pressed and not yet released
  bool open_ = false;                            // an unmute went out and no mute since
  bool owed_ = false;                            // a release could not send its mute
  bool stopping_ = false;
};

}  // namespace quellbox
