// The notification that tells the user QuellBox stays out of reach: once the plugin has been
// paired for a while without a connection to QuellBox (counted from pairing, or from the loss of
// a connection), Touch Portal's notification centre shows what is wrong and what to do, with an
// option to try again at once. One per outage: the next only after a connection was made and
// lost again. None once the plugin stops, and none while the user has turned them off.
//
// Threads: every call is safe from any thread (the handlers' workers, the link's thread, main).
// In a run, watch() starts a thread of its own that shows the notification when it is due; the
// tests call show_if_due() on a clock they move instead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <spdlog/fwd.h>

#include "plugin/outputs.hpp"
#include "plugin/pacing_clock.hpp"
#include "tables/ids.hpp"

namespace quellbox {

inline constexpr std::chrono::seconds UNREACHABLE_NOTICE_AFTER{UNREACHABLE_NOTICE_SECONDS};

class UnreachableNotice {
 public:
  using Clock = PacingClock::Clock;
  // The reconnection interval in force, for the notification's text.
  using Interval = std::function<std::chrono::duration<double>()>;

  // `address` is QuellBox's as users write it (ws://localhost:3492/). `clock` reads the time;
  // the steady clock unless a test gives its own.
  UnreachableNotice(TouchPortalOut& touch_portal, std::shared_ptr<spdlog::logger> log,
                    std::string address, Interval interval,
                    Clock::duration after = UNREACHABLE_NOTICE_AFTER, PacingClock* clock = nullptr);
  ~UnreachableNotice();  // stop(), then the watching thread is joined
  UnreachableNotice(const UnreachableNotice&) = delete;
  UnreachableNotice& operator=(const UnreachableNotice&) = delete;

  // The setting "Notify when QuellBox is unreachable": off, nothing is shown.
  void set_enabled(bool enabled);
  // Touch Portal has paired: the time out of reach counts from now, unless connected.
  void paired();
  // A connection to QuellBox is open: the outage, if any, is over.
  void opened();
  // The connection is lost: a new outage counts from now.
  void lost();
  // An attempt failed, for what the notification says; `reason` is the system's, in UTF-8.
  void attempt_failed(std::string_view reason);
  // The plugin stops: nothing is shown any more, and the watching thread ends.
  void stop();

  // Starts the thread that calls show_if_due() whenever the notification falls due.
  void watch();
  // Shows the notification if it is due now; what is due next, if anything.
  std::optional<Clock::time_point> show_if_due();

 private:
  // The notification's text, lock_ held.
  std::string message_locked() const;
  void run_watch();

  TouchPortalOut& touch_portal_;
  std::shared_ptr<spdlog::logger> log_;
  const std::string address_;
  const Interval interval_;
  const Clock::duration after_;
  SteadyPacingClock steady_clock_;
  PacingClock& clock_;

  std::mutex lock_;
  std::condition_variable changed_;       // the watching thread has a new deadline to look at
  std::optional<Clock::time_point> due_;  // counting an outage; nothing once shown or connected
  std::string reason_;                    // of the last failed attempt
  bool connected_ = false;
  bool told_ = false;  // shown for the outage in progress
  bool enabled_ = true;
  bool stopped_ = false;
  std::thread watcher_;
};

}  // namespace quellbox
