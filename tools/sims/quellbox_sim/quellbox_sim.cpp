/*
 * Applies client frames and typed user commands to one shared picture of a meeting, writes what
 * happened to the transcript and sends the resulting JSON to the clients. A frame goes from
 * on_text to apply, which changes state and builds any reply under mutex_, then prints and sends
 * after unlocking. The user's edits follow the same pattern. signal_ is notified after changes
 * that the wait predicates read. Construct the simulator first, pass callbacks() to the server,
 * then call attach before anything can be sent.
 */
#include "quellbox_sim.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "text.hpp"

namespace quellbox_sim {

using nlohmann::json;
using nlohmann::ordered_json;
using sims::quote;
using sims::quote_list;
using sims::text_member;

namespace {

// Enough for any script's "wait command"; older commands are forgotten.
constexpr std::size_t MAX_REMEMBERED_COMMANDS = 1000;

// From a client's command to the status field it changes. apply_toggle dereferences its search in
// status_ without testing for a miss, so each field named here must also exist in status_.
const std::map<std::string, std::string, std::less<>> TOGGLES{{"toggle_mute", "mute"},
                                                              {"toggle_video", "video"},
                                                              {"toggle_share", "share"},
                                                              {"toggle_record", "record"}};

// Commands whose whole effect is a transcript line: they change no status and push nothing.
// react-laugh and react-wow are default custom actions as well, but those arrive as
// "custom-action" with a name and are checked against custom_actions_, not against this table.
const std::map<std::string, std::string, std::less<>> MEETING_COMMANDS{
    {"bring-to-front", "brought the meeting window to the front"},
    {"react-applause", "sent the reaction"},
    {"react-laugh", "sent the reaction"},
    {"react-like", "sent the reaction"},
    {"react-love", "sent the reaction"},
    {"react-wow", "sent the reaction"},
};

// The members after the first three, as name=value, for the transcript.
std::string extra_members(const json& message) {
  std::vector<std::string> parts;
  for (const auto& [key, value] : message.items()) {
    if (key == "source" || key == "action" || key == "identifier") continue;
    parts.push_back(fmt::format("{}={}", key, sims::compact(value)));
  }
  // The leading space lets apply append the result straight to the action name. With nothing to
  // show the result is empty, so the heading gets no trailing blank.
  return parts.empty() ? "" : " " + sims::join(parts, " ");
}

}  // namespace

std::vector<std::string> default_custom_actions() {
  return {"raise-hand",      "toggle-chat", "toggle-participants", "live-caption",
          "react-thumbs-up", "react-clap",  "react-heart",         "react-laugh",
          "react-wow",       "react-tada",  "background-blur"};
}

// options_ is declared before custom_actions_ and so is initialised first; the editable list is
// copied from the member because the parameter has been moved from by then. The order of the pairs
// in status_ is the order in which messages and summaries list the fields.
QuellBoxSim::QuellBoxSim(SimOptions options, sims::Transcript& transcript,
                         sims::ChangeSignal& signal)
    : options_(std::move(options)),
      out_(transcript),
      signal_(signal),
      status_{{{"mute", "inactive"},
               {"call", "active"},
               {"video", "inactive"},
               {"record", "inactive"},
               {"share", "inactive"},
               {"control", "teams"}}},
      custom_actions_(options_.custom_actions) {
  // Overrides are applied in the order given, so a field named twice ends with its last value.
  // Only the field name is checked; the value may be any text.
  for (const auto& [field, value] : options_.status) {
    auto it = std::find_if(status_.begin(), status_.end(),
                           [&](const auto& p) { return p.first == field; });
    if (it == status_.end()) {
      throw std::runtime_error(fmt::format(
          "--status {}: no such field; the fields are mute, call, video, record, share, control",
          field));
    }
    it->second = value;
  }
}

// The server wants its callbacks at construction and the callbacks need this object, so the
// pointer can only be filled in afterwards. Until then server_ is null, and every method that
// sends relies on it being set.
void QuellBoxSim::attach(WsServer& server) {
  server_ = &server;
}

// The callbacks capture this, so the simulator must stay alive, at the same address, for as long
// as the server can call them.
WsCallbacks QuellBoxSim::callbacks() {
  WsCallbacks c;
  c.on_open = [this](int client, const std::string& peer, const std::string& target) {
    on_open(client, peer, target);
  };
  c.on_text = [this](int client, std::string text) { on_text(client, text); };
  c.on_binary = [this](int client, std::size_t bytes) {
    out_.warning(fmt::format(
        "client {} sent a binary frame of {} bytes; QuellBox reads text frames only, passed over",
        client, bytes));
  };
  c.on_close = [this](int client, const std::string& reason) { on_close(client, reason); };
  // A refused connection has no client number, so clients_ is left alone and no waiter needs
  // waking.
  c.on_handshake_failed = [this](const std::string& peer, const std::string& problem) {
    out_.warning(fmt::format("connection from {} refused: {}", peer, problem));
  };
  c.on_listening = [this](bool listening, const std::string& problem) {
    {
      // Flag and counter change under one lock, so listen() sees them together. The counter rises
      // even when a failed start leaves listening_ as it was, which is how listen() learns that
      // the attempt is over.
      std::lock_guard lock(mutex_);
      listening_ = listening;
      ++listen_changes_;
    }
    if (!problem.empty()) {
      out_.error(fmt::format("cannot listen again: {}", problem));
    } else {
      out_.line(listening ? "quellbox-sim: listening again" : "quellbox-sim: stopped listening");
    }
    // Notified outside the locked block, so a thread woken by it can take mutex_ at once to test
    // its condition.
    signal_.notify();
  };
  return c;
}

// ---- the clients' side --------------------------------------------------------------------

void QuellBoxSim::on_open(int client, const std::string& peer, const std::string& target) {
  {
    std::lock_guard lock(mutex_);
    clients_.insert(client);
  }
  out_.line(fmt::format("quellbox-sim: client {} connected from {}, path {}", client, peer,
                        quote(target)));
  // Another path only draws a warning: the client stays in clients_ and its frames are handled
  // like those of the rest.
  if (target != "/")
    out_.warning(fmt::format("client {} asked for the path {}; QuellBox serves \"/\"", client,
                             quote(target)));
  signal_.notify();
}

void QuellBoxSim::on_close(int client, const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    clients_.erase(client);
  }
  out_.line(fmt::format("quellbox-sim: client {} disconnected ({})", client, reason));
  signal_.notify();
}

// Tests the frame in three steps: it must parse, be an object and have an "action" string. The
// first step to fail prints a warning and returns, leaving state untouched and nobody notified.
// Later steps depend on earlier ones, since members can only be looked up in an object.
void QuellBoxSim::on_text(int client, const std::string& text) {
  if (options_.raw) out_.line(fmt::format("<< {}", sims::printable(text)));
  json message;
  try {
    message = json::parse(text);
  } catch (const json::exception&) {
    // At most the first 200 bytes are quoted, which keeps a large broken frame from filling the
    // transcript.
    out_.warning(fmt::format("frame from client {} is not JSON, passed over: {}", client,
                             quote(text.substr(0, 200))));
    return;
  }
  if (!message.is_object()) {
    out_.warning(fmt::format("frame from client {} is not a JSON object, passed over: {}", client,
                             sims::compact(message).substr(0, 200)));
    return;
  }
  const auto* action = text_member(message, "action");
  if (action == nullptr) {
    out_.warning(fmt::format("frame from client {} has no \"action\" string, passed over: {}",
                             client, sims::compact(message).substr(0, 200)));
    return;
  }
  const auto* source = text_member(message, "source");
  const auto* identifier = text_member(message, "identifier");
  // Handed to apply instead of being printed here, so that the warning comes after the line of the
  // command it belongs to.
  std::string warning;
  if (source == nullptr || *source != "plugin" || identifier == nullptr) {
    warning = "the frame lacks \"source\": \"plugin\" or an \"identifier\"; applied anyway";
  }
  apply(client, message, *action, std::move(warning));
  // Needed after unknown commands too, because apply records them and a "wait command" may be
  // waiting for just that name.
  signal_.notify();
}

// Each branch fills in what its command calls for: effect for the transcript, warning for a
// complaint, reply for a direct answer, or push for a status message built further down. The local
// variable push hides the method of the same name.
void QuellBoxSim::apply(int client, const json& message, const std::string& action,
                        std::string warning) {
  std::string effect;
  enum class Push { none, sender, everyone } push = Push::none;
  std::optional<ordered_json> reply;
  std::string reply_summary;
  std::string detail;
  // When a frame has both members, name wins because it is read last. A toggle_mute with state
  // "on" is remembered with detail "on", a custom-action named "raise-hand" with "raise-hand", and
  // a frame with neither with an empty detail.
  if (const auto* state = text_member(message, "state")) detail = *state;
  if (const auto* name = text_member(message, "name")) detail = *name;

  std::unique_lock lock(mutex_);
  // Recorded before the command is recognised, so unknown and rejected ones also satisfy "wait
  // command". The 1001st entry pushes out the oldest, but numbers are not reused, so waited_up_to_
  // still compares correctly after the queue has been trimmed.
  received_.push_back({next_seq_++, action, detail});
  if (received_.size() > MAX_REMEMBERED_COMMANDS) received_.pop_front();
  // Read under the lock, as connections change clients_. The client's number is printed only when
  // there are at least two to tell apart.
  const bool several = clients_.size() > 1;
  const auto heading = fmt::format("<- {}{}{}", several ? fmt::format("client {}: ", client) : "",
                                   action, extra_members(message));

  if (const auto toggle = TOGGLES.find(action); toggle != TOGGLES.end()) {
    effect = apply_toggle(toggle->second, message);
    // Set whatever apply_toggle reports: a command that changes nothing, or whose state is
    // refused, still sends the current status to all clients.
    push = Push::everyone;
  } else if (action == "identify") {
    const auto* identifier = text_member(message, "identifier");
    effect = fmt::format("client identified as {}", identifier ? quote(*identifier) : "(nothing)");
    // Only the newcomer lacks the status; the others have it.
    push = Push::sender;
  } else if (action == "list-custom-actions") {
    reply = actions_message();
    reply_summary = fmt::format("list-custom-actions {}", quote_list(custom_actions_));
  } else if (action == "custom-action") {
    const auto* name = text_member(message, "name");
    if (name == nullptr) {
      warning = "custom-action without a \"name\" string; nothing run";
    } else if (std::find(custom_actions_.begin(), custom_actions_.end(), *name) ==
               custom_actions_.end()) {
      warning = fmt::format("no custom action is named {}; QuellBox knows {}; nothing run",
                            quote(*name), quote_list(custom_actions_));
    } else {
      effect = fmt::format("ran the custom action {}", quote(*name));
    }
  } else if (action == "leave_meeting") {
    // mute and control keep their values. For example, mute=active call=active video=active
    // becomes mute=active call=inactive video=inactive.
    for (auto& [field, value] : status_) {
      if (field == "call" || field == "video" || field == "share" || field == "record")
        value = "inactive";
    }
    effect = "left the meeting";
    push = Push::everyone;
  } else if (const auto known = MEETING_COMMANDS.find(action); known != MEETING_COMMANDS.end()) {
    effect = known->second;
  } else {
    warning = fmt::format("unknown command {}; QuellBox ignores it", quote(action));
  }
  // Built before the lock is released, so the message and its summary show the same status, the
  // one this command left behind.
  if (push != Push::none) {
    reply = status_message();
    reply_summary = fmt::format("update-status {}", status_summary());
  }
  // From here on only locals and the options, which are const, are used, so printing and sending
  // need not hold up the command thread.
  lock.unlock();

  out_.line(effect.empty() ? heading : fmt::format("{}: {}", heading, effect));
  if (!warning.empty()) out_.warning(warning);
  if (!reply) return;
  // The list of custom actions leaves push at none and therefore takes the else branch, as
  // identify does: only the client that asked gets the answer.
  if (push == Push::everyone) {
    broadcast(*reply);
  } else {
    send_to(client, *reply);
  }
  out_.line(fmt::format("-> {}", reply_summary));
}

// Changes the field in place through a reference into status_ and returns the text for the
// transcript. A missing state counts as "toggle"; an unknown one leaves the field as it is.
std::string QuellBoxSim::apply_toggle(const std::string& field, const json& message) {
  auto& value = std::find_if(status_.begin(), status_.end(), [&](const auto& p) {
                  return p.first == field;
                })->second;
  const auto* state = text_member(message, "state");
  std::string wanted = state != nullptr ? *state : "toggle";
  std::string note = state != nullptr ? "" : " (no \"state\": taken as toggle)";
  if (wanted != "on" && wanted != "off" && wanted != "toggle") {
    return fmt::format("{} is not \"on\", \"off\" or \"toggle\"; {} stays {}", quote(wanted), field,
                       value);
  }
  const std::string before = value;
  if (wanted == "on") {
    value = "active";
  } else if (wanted == "off") {
    value = "inactive";
  } else {
    // Only "active" turns into "inactive"; any other text becomes "active". If the user has set
    // video to "paused", the first toggle gives active and the next gives inactive.
    value = value == "active" ? "inactive" : "active";
  }
  // With mute inactive, "on" reports "mute inactive -> active"; a second "on" reports "mute stays
  // active".
  return before == value ? fmt::format("{} stays {}{}", field, value, note)
                         : fmt::format("{} {} -> {}{}", field, before, value, note);
}

// ---- both sides ---------------------------------------------------------------------------

void QuellBoxSim::send_to(int client, const ordered_json& message) {
  auto text = sims::compact(message);
  if (options_.raw) out_.line(fmt::format(">> {}", text));
  // The text is moved away here, so the raw print has to come first.
  server_->send(client, std::move(text));
}

void QuellBoxSim::broadcast(const ordered_json& message) {
  auto text = sims::compact(message);
  if (options_.raw) out_.line(fmt::format(">> {}", text));
  server_->broadcast(std::move(text));
}

// ordered_json keeps insertion order, which puts "action" first and the fields in the order of
// status_. Plain json would sort the keys by name.
ordered_json QuellBoxSim::status_message() const {
  ordered_json message;
  message["action"] = "update-status";
  for (const auto& [field, value] : status_)
    message[field] = value;
  return message;
}

ordered_json QuellBoxSim::actions_message() const {
  ordered_json message;
  message["action"] = "list-custom-actions";
  // Set to an array before the loop, so an empty list is sent as [] and not left out. Each name
  // becomes an object of its own, such as {"name":"raise-hand"}.
  message["custom_actions"] = ordered_json::array();
  for (const auto& name : custom_actions_)
    message["custom_actions"].push_back(ordered_json{{"name", name}});
  return message;
}

std::string QuellBoxSim::status_summary() const {
  std::vector<std::string> parts;
  for (const auto& [field, value] : status_)
    parts.push_back(fmt::format("{}={}", field, value));
  return sims::join(parts, " ");
}

// ---- the user's side ----------------------------------------------------------------------

bool QuellBoxSim::have_clients(const char* what) {
  // Takes mutex_ itself, and std::mutex is not recursive, so the caller must not hold it. The
  // answer is a snapshot: a client may come or go right after it.
  std::lock_guard lock(mutex_);
  if (clients_.empty()) out_.line(fmt::format("no client is connected; {} goes to nobody", what));
  return !clients_.empty();
}

// The value is stored unchecked, so a script can push any text, not just "active" or "inactive".
// The status and summary are copied under the lock and used after it, so both show the state right
// after this edit.
bool QuellBoxSim::set_status(const std::vector<std::string>& args) {
  ordered_json status;
  std::string summary;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(status_.begin(), status_.end(),
                           [&](const auto& p) { return p.first == args[0]; });
    if (it == status_.end()) {
      out_.error(fmt::format(
          "no status field {}; the fields are mute, call, video, record, share, control",
          quote(args[0])));
      return false;
    }
    it->second = args[1];
    status = status_message();
    summary = status_summary();
  }
  signal_.notify();
  broadcast(status);
  out_.line(fmt::format("-> update-status {}", summary));
  return true;
}

bool QuellBoxSim::push(const std::vector<std::string>& args) {
  const std::string what = args.empty() ? "status" : args[0];
  if (what != "status" && what != "actions") {
    out_.error("usage: push [status|actions]");
    return false;
  }
  ordered_json message;
  std::string summary;
  {
    std::lock_guard lock(mutex_);
    message = what == "status" ? status_message() : actions_message();
    summary = what == "status" ? "update-status " + status_summary()
                               : "list-custom-actions " + quote_list(custom_actions_);
  }
  // Called only for its note. With nobody connected a push still succeeds, whereas send, drop and
  // close return false.
  have_clients("the push");
  broadcast(message);
  out_.line(fmt::format("-> {}", summary));
  return true;
}

bool QuellBoxSim::actions(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::lock_guard lock(mutex_);
    out_.line(fmt::format("  custom actions {}", quote_list(custom_actions_)));
    return true;
  }
  const auto& verb = args[0];
  const std::vector<std::string> names(args.begin() + 1, args.end());
  ordered_json message;
  std::string list;
  {
    std::lock_guard lock(mutex_);
    // "set" is the one verb that works without names; it then empties the list. "add" and "remove"
    // without names fall through to the usage message.
    if (verb == "set") {
      custom_actions_ = names;
    } else if (verb == "add" && !names.empty()) {
      // Names already in the list are skipped, and so are repeats within one command: "add a a"
      // adds a single entry.
      for (const auto& name : names) {
        if (std::find(custom_actions_.begin(), custom_actions_.end(), name) ==
            custom_actions_.end()) {
          custom_actions_.push_back(name);
        }
      }
    } else if (verb == "remove" && !names.empty()) {
      // Every name is searched for afresh, because erase invalidates the iterators behind the
      // removed element.
      for (const auto& name : names) {
        const auto it = std::find(custom_actions_.begin(), custom_actions_.end(), name);
        if (it == custom_actions_.end()) {
          out_.error(fmt::format("no custom action {}; known: {}", quote(name),
                                 quote_list(custom_actions_)));
          return false;
        }
        custom_actions_.erase(it);
      }
    } else {
      out_.error("usage: actions [set [NAME...] | add NAME... | remove NAME...]");
      return false;
    }
    message = actions_message();
    list = quote_list(custom_actions_);
  }
  // QuellBox tells its clients when the user edits the list, as it answers a request.
  broadcast(message);
  out_.line(fmt::format("-> list-custom-actions {}", list));
  return true;
}

// The words are joined and sent without being parsed, so a script can send malformed JSON to see
// how a client takes it. Both prints come before the broadcast, which moves the text away.
bool QuellBoxSim::send_raw(const std::vector<std::string>& args) {
  auto text = sims::join(args, " ");
  if (!have_clients("the frame")) return false;
  if (options_.raw) out_.line(fmt::format(">> {}", sims::printable(text)));
  out_.line(fmt::format("-> raw frame {}", quote(text)));
  server_->broadcast(std::move(text));
  return true;
}

bool QuellBoxSim::show() {
  // Held through all the prints, so the lines describe one moment even while clients come and go.
  std::lock_guard lock(mutex_);
  out_.line(fmt::format("  status {}", status_summary()));
  out_.line(fmt::format("  custom actions {}", quote_list(custom_actions_)));
  std::vector<std::string> ids;
  for (const int id : clients_)
    ids.push_back(std::to_string(id));
  out_.line(fmt::format("  {}, clients: {}", listening_ ? "listening" : "not listening",
                        ids.empty() ? "none" : sims::join(ids, ", ")));
  return true;
}

// The server acts on its own thread, so success is known only once on_listening has reported. If
// the counter was 3 before the request, the wait ends when it is 4, and listening_ then tells
// whether the wanted state was reached; a failed start returns false.
bool QuellBoxSim::listen(sims::CommandLoop& commands, bool on) {
  std::uint64_t before = 0;
  {
    // The counter must be read before the request. Read afterwards, it might already include a
    // quick answer, and the wait would look for a change that never comes.
    std::lock_guard lock(mutex_);
    before = listen_changes_;
  }
  if (on) {
    server_->start_listening();
  } else {
    server_->stop_listening();
  }
  // mutex_ must be free during the wait: the predicate locks it, and on_listening needs it to
  // report the change.
  const bool done =
      commands.wait_for(on ? "the port to open" : "the port to close", [this, before] {
        std::lock_guard lock(mutex_);
        return listen_changes_ != before;
      });
  std::lock_guard lock(mutex_);
  return done && listening_ == on;
}

bool QuellBoxSim::restart(sims::CommandLoop& commands, const std::vector<std::string>& args) {
  double seconds = 1;
  if (!args.empty()) {
    const auto s = sims::parse_seconds(args[0]);
    if (!s) {
      out_.error(fmt::format("{} is not a number of seconds", quote(args[0])));
      return false;
    }
    seconds = *s;
  }
  // Each step runs only if the one before it succeeded. If the pause returns false, the port stays
  // closed until a "start".
  if (!listen(commands, false)) return false;
  if (!commands.sleep(sims::Seconds(seconds))) return false;
  return listen(commands, true);
}

bool QuellBoxSim::wait(sims::CommandLoop& commands, const std::vector<std::string>& args) {
  const auto& what = args[0];
  if ((what == "connected" || what == "disconnected") && args.size() == 1) {
    const bool want = what == "connected";
    return commands.wait_for(want ? "a client to connect" : "every client to disconnect",
                             [this, want] {
                               std::lock_guard lock(mutex_);
                               // For "connected" want is true and the test holds once the set is
                               // not empty; for "disconnected" want is false and it holds once the
                               // set is empty.
                               return clients_.empty() != want;
                             });
  }
  if (what == "command" && (args.size() == 2 || args.size() == 3)) {
    const auto name = args[1];
    const std::optional<std::string> detail =
        args.size() == 3 ? std::optional(args[2]) : std::nullopt;
    const auto description =
        detail ? fmt::format("the command {} with {}", quote(name), quote(*detail))
               : fmt::format("the command {}", quote(name));
    // Commands that came before this wait, but after the previous one, count: a script cannot
    // tell whether the plugin was quicker than its own next line.
    return commands.wait_for(description, [this, name, detail] {
      std::lock_guard lock(mutex_);
      // The oldest match wins, and everything up to it counts as consumed. With toggle_mute as 1
      // and identify as 2, waiting for identify sets waited_up_to_ to 2, so a later wait for
      // toggle_mute needs a new one. Without a detail, any detail matches.
      for (const auto& r : received_) {
        if (r.seq <= waited_up_to_) continue;
        if (r.action == name && (!detail || r.detail == *detail)) {
          waited_up_to_ = r.seq;
          return true;
        }
      }
      return false;
    });
  }
  if (what == "status" && args.size() == 3) {
    const auto field = args[1];
    const auto value = args[2];
    {
      // The set of fields is fixed, so an unknown one could never reach the value; it is refused
      // at once instead of being waited for.
      std::lock_guard lock(mutex_);
      if (std::none_of(status_.begin(), status_.end(),
                       [&](const auto& p) { return p.first == field; })) {
        out_.error(fmt::format(
            "no status field {}; the fields are mute, call, video, record, share, control",
            quote(field)));
        return false;
      }
    }
    return commands.wait_for(fmt::format("{} to be {}", field, quote(value)), [this, field, value] {
      std::lock_guard lock(mutex_);
      for (const auto& [f, v] : status_) {
        if (f == field) return v == value;
      }
      return false;
    });
  }
  out_.error(
      "usage: wait connected|disconnected | wait command NAME [STATE-OR-NAME] | wait status FIELD "
      "VALUE");
  return false;
}

// The two numbers in each entry bound the argument count, and the handlers lean on them:
// set_status reads args[0] and args[1], and wait reads args[0], without testing the size.
void QuellBoxSim::add_commands(sims::CommandLoop& commands) {
  commands.add({"set", "set FIELD VALUE",
                "change the meeting's status from QuellBox's side and push it", 2, 2,
                [this](const auto& a) { return set_status(a); }});
  commands.add({"push", "push [status|actions]",
                "send update-status (or list-custom-actions) to every client", 0, 1,
                [this](const auto& a) { return push(a); }});
  commands.add({"actions", "actions [set [NAME...] | add NAME... | remove NAME...]",
                "show or edit the custom actions; an edit is pushed to every client", 0, SIZE_MAX,
                [this](const auto& a) { return actions(a); }});
  commands.add({"send", "send TEXT",
                "send the rest of the line to every client as one text frame, unchecked", 1, 1,
                [this](const auto& a) { return send_raw(a); }, true});
  commands.add({"show", "show", "print the status, the custom actions and the clients", 0, 0,
                [this](const auto&) { return show(); }});
  commands.add({"drop", "drop", "close every client's TCP connection without a close frame", 0, 0,
                [this](const auto&) {
                  if (!have_clients("drop")) return false;
                  server_->drop_clients();
                  return true;
                }});
  commands.add({"close", "close [CODE [REASON]]",
                "end every client's connection with a close frame (default 1000)", 0, 2,
                [this](const auto& a) {
                  // Text that is not a number becomes 0, which is outside the range and so shares
                  // the error message below. The range check also guarantees that the later cast
                  // to unsigned short loses nothing, as 4999 fits easily.
                  unsigned code = 1000;
                  if (!a.empty()) {
                    try {
                      code = static_cast<unsigned>(std::stoul(a[0]));
                    } catch (const std::exception&) {
                      code = 0;
                    }
                    if (code < 1000 || code > 4999) {
                      out_.error(fmt::format("{} is not a close code (1000-4999)", quote(a[0])));
                      return false;
                    }
                  }
                  if (!have_clients("close")) return false;
                  server_->close_clients(static_cast<unsigned short>(code),
                                         a.size() > 1 ? a[1] : "");
                  return true;
                }});
  // These handlers keep a reference to the loop they are registered with, because they wait on it;
  // the loop must stay where it is while they can run.
  commands.add({"stop", "stop", "stop listening and drop every client (QuellBox quits)", 0, 0,
                [this, &commands](const auto&) { return listen(commands, false); }});
  commands.add({"start", "start", "listen on the same port again (QuellBox starts)", 0, 0,
                [this, &commands](const auto&) { return listen(commands, true); }});
  commands.add({"restart", "restart [SECONDS]", "stop, wait SECONDS (default 1), start", 0, 1,
                [this, &commands](const auto& a) { return restart(commands, a); }});
  commands.add({"wait", "wait connected|disconnected|command NAME [VALUE]|status FIELD VALUE",
                "pause the commands until it is so (see \"timeout\")", 1, 3,
                [this, &commands](const auto& a) { return wait(commands, a); }});
}

}  // namespace quellbox_sim
