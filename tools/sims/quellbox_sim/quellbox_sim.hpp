// quellbox-sim's picture of QuellBox: a meeting's status (mute, call, video, record, share,
// control) and the user's custom actions. It applies the commands that clients send, answers
// and pushes status as QuellBox does, and offers the user commands to change the meeting from
// QuellBox's side or to break the connection. Client frames arrive on the event loop's thread,
// user commands on the command loop's thread; one mutex guards what both touch.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_loop.hpp"
#include "transcript.hpp"
#include "ws_server.hpp"

namespace quellbox_sim {

struct SimOptions {
  bool raw = false;                                         // also print every frame on the wire
  std::vector<std::pair<std::string, std::string>> status;  // overrides of the initial status
  std::vector<std::string> custom_actions;
};

// The custom actions a fresh quellbox-sim knows: the names the plugin's catalog sends on its
// custom path, so that every catalog button finds its action.
std::vector<std::string> default_custom_actions();

class QuellBoxSim {
 public:
  // Throws std::runtime_error for a status override of an unknown field.
  QuellBoxSim(SimOptions options, sims::Transcript& transcript, sims::ChangeSignal& signal);

  void attach(WsServer& server);  // once, before the event loop runs
  WsCallbacks callbacks();
  void add_commands(sims::CommandLoop& commands);

 private:
  struct Received {
    std::uint64_t seq;
    std::string action;
    std::string detail;  // "state" or "name", when there is one
  };

  // Event loop side.
  void on_open(int client, const std::string& peer, const std::string& target);
  void on_text(int client, const std::string& text);
  void on_close(int client, const std::string& reason);
  void apply(int client, const nlohmann::json& message, const std::string& action,
             std::string warning);
  std::string apply_toggle(const std::string& field,
                           const nlohmann::json& message);  // under mutex_

  // Both sides.
  void send_to(int client, const nlohmann::ordered_json& message);
  void broadcast(const nlohmann::ordered_json& message);
  nlohmann::ordered_json status_message() const;   // under mutex_
  nlohmann::ordered_json actions_message() const;  // under mutex_
  std::string status_summary() const;              // under mutex_

  // Command side.
  bool set_status(const std::vector<std::string>& args);
  bool push(const std::vector<std::string>& args);
  bool actions(const std::vector<std::string>& args);
  bool send_raw(const std::vector<std::string>& args);
  bool show();
  bool restart(sims::CommandLoop& commands, const std::vector<std::string>& args);
  bool listen(sims::CommandLoop& commands, bool on);
  bool wait(sims::CommandLoop& commands, const std::vector<std::string>& args);
  bool have_clients(const char* what);

  const SimOptions options_;
  sims::Transcript& out_;
  sims::ChangeSignal& signal_;
  WsServer* server_ = nullptr;

  mutable std::mutex mutex_;
  std::array<std::pair<std::string, std::string>, 6> status_;
  std::vector<std::string> custom_actions_;
  std::set<int> clients_;
  bool listening_ = true;
  std::uint64_t listen_changes_ = 0;
  std::deque<Received> received_;  // the latest commands, for "wait command"
  std::uint64_t next_seq_ = 1;
  std::uint64_t waited_up_to_ = 0;  // "wait command" has consumed commands up to this seq
};

}  // namespace quellbox_sim
