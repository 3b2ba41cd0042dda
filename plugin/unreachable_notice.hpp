// The notification that tells the user QuellBox stays out of reach: once the plugin has been
// paired for a while without a connection to QuellBox (counted from pairing, or from the loss of
// a connection), Touch Portal's notification centre shows what is wrong and what to do, with an
// option to try again at once. One per outage: the next only after a connection was made and
// lost again. None once the plugin stops, and none while the user has turned them off.
//
// Threads: the plugin's loop only (Touch Portal's handlers, the QuellBox client's events and its
// own timer, which shows the notification when it falls due, all run there), so it holds no lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/fwd.h>

#include "io/timers.hpp"
#include "plugin/outputs.hpp"
#include "tables/ids.hpp"
#include "tables/limits.hpp"

namespace quellbox {

inline constexpr std::chrono::seconds UNREACHABLE_NOTICE_AFTER = limits::UNREACHABLE_NOTICE_AFTER;

class UnreachableNotice {
 public:
  using Clock = io::Timers::Clock;
  // The reconnection interval in force, for the notification's text.
  using Interval = std::function<std::chrono::duration<double>()>;

  // `address` is QuellBox's as users write it (ws://localhost:3492/). `timers` reads the time
  // and gives the timer the notification waits on.
  UnreachableNotice(TouchPortalOut& touch_portal, std::shared_ptr<spdlog::logger> log,
                    std::string address, Interval interval, io::Timers& timers,
                    Clock::duration after = UNREACHABLE_NOTICE_AFTER);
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
  // The plugin stops: nothing is shown any more.
  void stop();

 private:
  // The timer follows what is due: armed while an outage counts and notifications are on.
  void rearm();
  void show();
  std::string message() const;

  TouchPortalOut& touch_portal_;
  std::shared_ptr<spdlog::logger> log_;
  const std::string address_;
  const Interval interval_;
  const Clock::duration after_;
  io::Timers& timers_;
  std::unique_ptr<io::Timer> timer_;

  std::optional<Clock::time_point> due_;  // counting an outage; nothing once shown or connected
  std::string reason_;                    // of the last failed attempt
  bool connected_ = false;
  bool told_ = false;  // shown for the outage in progress
  bool enabled_ = true;
  bool stopped_ = false;
};

}  // namespace quellbox
