// Push-to-talk: a press unmutes, its release mutes again, with the microphone open for at
// least PTT_PACING_SECONDS as QuellBox sees it, however short the tap. The microphone is never
// left open by it: a mute that could not go out is sent when QuellBox is back, and the
// plugin's shutdown sends the one still due.
//
// Threads: the plugin's loop only (Touch Portal's handlers, the QuellBox client's events and the
// pacing timer all run there), so it holds no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <spdlog/fwd.h>

#include "io/timers.hpp"
#include "plugin/outputs.hpp"

namespace quellbox {

class StatusMirror;

class PushToTalk {
 public:
  using Clock = io::Timers::Clock;

  PushToTalk(QuellBoxOut& quellbox, StatusMirror& mirror, std::shared_ptr<spdlog::logger> log,
             io::Timers& timers);

  // Unmutes and shows the mute state "inactive"; a release's mute still waiting out the pacing
  // is not sent (this press's own release mutes). Does nothing once stopped.
  void press();
  // Mutes and shows "active" once the pacing since the latest press is over: at once, or on
  // the pacing timer. A mute that finds the link down after an unmute went out is owed: at
  // once it throws as the send did; from the timer it is logged as the release's failure.
  void release();
  // The link is open again: sends the mute a release owes, unless push-to-talk is held now.
  void send_owed_mute();
  // The connection has ended, and the frames from ticket `unwritten_from` on were lost with
  // it: a mute among them is owed, the microphone being still open.
  void connection_lost(std::uint64_t unwritten_from);
  // The plugin stops: mutes at once if push-to-talk has unmuted and its mute has not gone out
  // (held, or its release waiting out the pacing), and cancels the pacing. Call before the
  // link is closed.
  void stop();

 private:
  // The release's mute; a failure makes it owed and is thrown on. Out of line, as is the paced
  // mute that catches it, so that the macOS program's check finds both (tests/macos).
  [[gnu::noinline]] void mute_for_release();
  // The release's mute when the pacing timer fires, its failure logged.
  [[gnu::noinline]] void paced_mute() noexcept;
  // Sends the mute and shows "active".
  void mute();

  QuellBoxOut& quellbox_;
  StatusMirror& mirror_;
  std::shared_ptr<spdlog::logger> log_;
  io::Timers& timers_;
  std::unique_ptr<io::Timer> pacing_;  // a release's mute, waiting out the pacing

  std::optional<Clock::time_point> last_press_;  // nothing until the first press
  bool held_ = false;                            // pressed and not yet released
  bool open_ = false;                            // an unmute went out and no mute since
  bool owed_ = false;                            // a release could not send its mute
  std::optional<std::uint64_t> mute_ticket_;     // the last mute that went out
  bool stopping_ = false;
};

}  // namespace quellbox
