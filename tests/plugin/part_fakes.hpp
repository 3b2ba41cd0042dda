// What the plugin's parts are given in place of the outside, so that each is tested alone:
// recorders of what Touch Portal is told and what QuellBox is sent, and (fake_timers.hpp) a
// clock the test moves. No sockets, no real time.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fake_timers.hpp"
#include "net/quellbox_protocol.hpp"
#include "net/ws_link.hpp"
#include "plugin/outputs.hpp"
#include "tables/peer.hpp"

namespace parts {

// What Touch Portal is told, a line per call: "state ID VALUE", "states ID=VALUE ...",
// "setting NAME=VALUE", "choices ID [...]", "notification ID: TITLE | MESSAGE | OPTION=TITLE ...".
class TouchPortalRecorder final : public quellbox::TouchPortalOut {
 public:
  void state_update(std::string_view id, std::string_view value) override {
    add(fmt::format("state {}={}", id, value));
  }
  void state_update_many(const std::vector<std::pair<std::string, std::string>>& states) override {
    std::string line = "states";
    for (const auto& [id, value] : states)
      line += fmt::format(" {}={}", id, value);
    add(std::move(line));
  }
  void setting_update(std::string_view name, std::string_view value) override {
    add(fmt::format("setting {}={}", name, value));
  }
  void choice_update(std::string_view id, const std::vector<std::string>& values) override {
    add(fmt::format("choices {} {}", id, values));
  }
  void show_notification(std::string_view id, std::string_view title, std::string_view message,
                         const std::vector<host::NotificationOption>& options) override {
    std::string line = fmt::format("notification {}: {} | {} |", id, title, message);
    for (const auto& option : options)
      line += fmt::format(" {}={}", option.id, option.title);
    add(std::move(line));
  }

  // What was told since the last call, in order.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// What QuellBox is sent, as the frames' text the QuellBox client writes for each send; while
// `connected` is false each send throws as the client does.
class QuellBoxRecorder final : public quellbox::QuellBoxOut {
 public:
  // Tickets count the frames taken, from 1.
  std::uint64_t send_toggle(std::string_view command, std::string_view state) override {
    add(net::qb_wire::command(command, state));
    return ++tickets_;
  }
  void send_custom_action(std::string_view name) override {
    add(net::qb_wire::custom_action(name));
  }
  void send_command(std::string_view command) override { add(net::qb_wire::command(command)); }

  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(frames_, {});
  }

  bool connected = true;  // set by the test thread between calls

 private:
  void add(std::string frame) {
    std::lock_guard lock(mutex_);
    if (!connected) throw peer::NotConnected(net::NOT_CONNECTED);
    frames_.push_back(std::move(frame));
  }

  std::mutex mutex_;
  std::vector<std::string> frames_;
  std::uint64_t tickets_ = 0;
};

}  // namespace parts
