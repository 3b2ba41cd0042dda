// tp-sim's picture of Touch Portal: what the plugin has published (states, settings, choice
// lists, notifications) and the operations a user has at hand (press, hold, change a setting,
// click a notification's option, close). Plugin lines arrive on the event loop's thread; user
// commands come from the command loop's thread; one mutex guards everything both touch.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_loop.hpp"
#include "entry_file.hpp"
#include "event_loop.hpp"
#include "line_server.hpp"
#include "notifications.hpp"
#include "transcript.hpp"

namespace tp_sim {

struct SimOptions {
  bool raw = false;  // also print every line on the wire
  int sdk_version = 10;
  std::string tp_version = "4.3.0";
  std::vector<std::pair<std::string, std::string>> settings;  // overrides of entry.tp's defaults
};

class TouchPortalSim {
 public:
  // Throws std::runtime_error for a setting override that entry.tp does not declare.
  TouchPortalSim(EntryFile entry, SimOptions options, sims::Transcript& transcript,
                 sims::ChangeSignal& signal, sims::EventLoop& loop);

  void attach(LineServer& server);  // once, before the event loop runs
  LineServerCallbacks callbacks();

  // Adds the user's commands ("press", "hold", ...) to `commands`.
  void add_commands(sims::CommandLoop& commands);

  const EntryFile& entry() const { return entry_; }

 private:
  // Event loop side.
  void on_connect(const std::string& peer);
  void on_line(const std::string& line);
  void on_disconnect(const std::string& reason);
  void handle(const nlohmann::json& message, const std::string& type);
  void answer_pair(const nlohmann::json& message);
  void on_state_update(const nlohmann::json& message);
  void on_setting_update(const nlohmann::json& message);
  void on_choice_update(const nlohmann::json& message);
  void on_show_notification(const nlohmann::json& message);

  // Command side.
  bool press(const std::string& type, const std::vector<std::string>& args,
             std::size_t first_field);
  bool set_setting(const std::vector<std::string>& args);
  bool click(const std::vector<std::string>& args);
  bool close();
  bool drop();
  bool send_raw(const std::vector<std::string>& args);
  bool show(const std::vector<std::string>& args);
  bool wait(sims::CommandLoop& commands, const std::vector<std::string>& args);

  // Builds an action/down/up message, or prints why not and returns nothing.
  std::optional<nlohmann::ordered_json> action_message(const std::string& type,
                                                       const Action& action,
                                                       const std::vector<std::string>& assignments,
                                                       std::string& summary);
  void send(const nlohmann::ordered_json& message);
  nlohmann::ordered_json settings_array() const;  // under mutex_
  std::string short_field(const Action& action, const std::string& field_id) const;

  const EntryFile entry_;
  const SimOptions options_;
  sims::Transcript& out_;
  sims::ChangeSignal& signal_;
  sims::EventLoop& loop_;
  LineServer* server_ = nullptr;

  mutable std::mutex mutex_;
  bool connected_ = false;
  bool paired_ = false;
  std::uint64_t connection_ = 0;  // counts connections, so a late timer knows whose it was
  std::optional<std::chrono::steady_clock::time_point> close_sent_;
  std::vector<std::pair<std::string, std::string>> settings_;  // in entry.tp's order
  std::map<std::string, std::string> states_;
  std::set<std::string> states_updated_;
  std::set<std::string> settings_updated_;
  // Updates that repeated the value Touch Portal already held, which it counts as redundant.
  std::uint64_t unchanged_updates_ = 0;
  std::map<std::string, std::string> created_states_;
  std::map<std::string, std::vector<std::string>> choices_;
  std::set<std::string> choices_updated_;
  NotificationCentre notifications_;
};

}  // namespace tp_sim
