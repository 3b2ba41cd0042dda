// The plugin's wiring and its handlers: start-up, settings and shutdown, the presses, and the
// QuellBox client's events.
#include "plugin/quellbox_plugin.hpp"

#include <exception>
#include <future>
#include <string>
#include <typeinfo>
#include <utility>

#include <fmt/ranges.h>
#include <spdlog/spdlog.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/core/demangle.hpp>

#include "logging/log_line.hpp"
#include "plugin/routing.hpp"
#include "plugin/settings.hpp"
#include "tables/ids.hpp"

namespace quellbox {
namespace {

std::shared_ptr<spdlog::logger> make_logger(std::string name,
                                            const std::vector<spdlog::sink_ptr>& sinks,
                                            spdlog::level::level_enum level) {
  auto logger = std::make_shared<spdlog::logger>(std::move(name), sinks.begin(), sinks.end());
  logger->set_pattern(logging::LINE_PATTERN);
  logger->set_level(level);
  // spdlog's own handler prints to standard error, where a line could block; a record that
  // cannot be formatted is lost instead.
  logger->set_error_handler([](const std::string&) {});
  return logger;
}

// An action or a hold as text, for the debug log: its id and its data fields.
std::string describe(const host::Action& action) {
  std::string text = action.action_id + " [";
  for (std::size_t i = 0; i < action.data.size(); ++i) {
    if (i > 0) text += ", ";
    text += action.data[i].id + "=" + action.data[i].value;
  }
  return text + "]";
}

bool is_push_to_talk(const host::Hold& hold) {
  return hold.action_id == PUSH_TO_TALK_ID;
}

}  // namespace

// ---- Wiring ----------------------------------------------------------------------------------

QuellBoxPlugin::QuellBoxPlugin(Options options)
    : own_machine_(options.machine ? nullptr : std::make_unique<io::SystemMachine>(loop_)),
      machine_(options.machine ? *options.machine : *own_machine_),
      timers_(machine_.timers()),
      log_file_(std::move(options.log_file)),
      tp_logger_(make_logger(std::string(PLUGIN_ID), options.log_sinks, options.plugin_log_level)),
      client_logger_(make_logger("TPClient", tp_logger_->sinks(), options.plugin_log_level)),
      tp_client_(std::make_unique<host::TPClient>(loop_, machine_, std::string(PLUGIN_NAME),
                                                  options.touch_portal, client_logger_)),
      touch_portal_(*tp_client_),
      mirror_(touch_portal_, tp_logger_),
      quellbox_client_(loop_, machine_, options.quellbox, tp_logger_),
      quellbox_(quellbox_client_),
      notice_(
          touch_portal_, tp_logger_, net::address(options.quellbox),
          [this] { return quellbox_client_.reconnection_interval(); }, timers_,
          options.unreachable_notice_after),
      push_to_talk_(quellbox_, mirror_, tp_logger_, timers_) {
  tp_client_->set_handlers(touch_portal_handlers());
  quellbox_client_.set_handlers(quellbox_handlers());
}

// After main() the loop has ended; without it, nothing ever ran it and this thread is the only
// one. What is still queued on the loop goes with it, after the parts.
QuellBoxPlugin::~QuellBoxPlugin() {
  if (!ran_) stop(Farewell::none);
}

host::TPHandlers QuellBoxPlugin::touch_portal_handlers() {
  return {
      .onConnect = [this](const host::Info& info) { onStart(info); },
      .onSettingUpdate = [this](const host::SettingsChange& change) { onSettingUpdate(change); },
      .onAction = [this](const host::Action& action) { onAction(action); },
      .onHold_down = [this](const host::Hold& hold) { onHoldDown(hold); },
      .onHold_up = [this](const host::Hold& hold) { onHoldUp(hold); },
      .onShutdown = [this](const host::Close& close) { onShutdown(close); },
      .onNotificationOptionClicked =
          [this](const host::NotificationClick& click) { onNotificationOptionClicked(click); },
  };
}

net::QBHandlers QuellBoxPlugin::quellbox_handlers() {
  return {
      .on_open = [this] { ws_on_open(); },
      .on_status_update = [this](const net::StatusUpdate& status) { ws_on_message(status); },
      .on_custom_actions = [this](const net::CustomActions& actions) { ws_on_message(actions); },
      .on_close = [this](int code, std::string_view reason) { ws_on_close(code, reason); },
      .on_attempt_failed = [this](std::string_view reason) { ws_on_attempt_failed(reason); },
  };
}

void QuellBoxPlugin::ToTouchPortal::state_update(std::string_view id, std::string_view value) {
  client_.state_update(id, value);
}

void QuellBoxPlugin::ToTouchPortal::state_update_many(
    const std::vector<std::pair<std::string, std::string>>& states) {
  client_.state_update_many(states);
}

void QuellBoxPlugin::ToTouchPortal::setting_update(std::string_view name, std::string_view value) {
  client_.setting_update(name, value);
}

void QuellBoxPlugin::ToTouchPortal::choice_update(std::string_view id,
                                                  const std::vector<std::string>& values) {
  client_.choice_update(id, values);
}

void QuellBoxPlugin::ToTouchPortal::show_notification(
    std::string_view id, std::string_view title, std::string_view message,
    const std::vector<host::NotificationOption>& options) {
  client_.show_notification(id, title, message, options);
}

std::uint64_t QuellBoxPlugin::ToQuellBox::send_toggle(std::string_view command,
                                                      std::string_view state) {
  return client_.send_toggle(command, state);
}

void QuellBoxPlugin::ToQuellBox::send_custom_action(std::string_view name) {
  client_.send_custom_action(name);
}

void QuellBoxPlugin::ToQuellBox::send_command(std::string_view command) {
  client_.send_command(command);
}

// ---- Start-up, settings and shutdown ---------------------------------------------------------

int QuellBoxPlugin::main() {
  auto work = boost::asio::make_work_guard(loop_);
  loop_thread_ = std::thread([this] { run_loop(); });
  std::promise<int> stopped;
  boost::asio::post(
      loop_, [this, &stopped] { start([&stopped](int status) { stopped.set_value(status); }); });
  const int status = stopped.get_future().get();
  // The loop ends as soon as nothing is left on it.
  work.reset();
  loop_thread_.join();
  tp_logger_->info("{} stopped.", PLUGIN_NAME);
  return status;
}

void QuellBoxPlugin::start(std::function<void(int status)> stopped) {
  const auto level = spdlog::level::to_string_view(tp_logger_->level());
  tp_client_->set_log_level(std::string_view(level.data(), level.size()));
  ran_ = true;
  tp_client_->start([this, stopped = std::move(stopped)](std::exception_ptr failure) {
    const int status = connection_ended(failure);
    // The ending's clean-up runs after what the loop holds, and is over once the link's
    // closing handshake is.
    boost::asio::post(loop_, [this, status, stopped] {
      try {
        stop(Farewell::none, [status, stopped] { stopped(status); });
      } catch (const std::exception& e) {
        // Out of memory at the very end: the run still ends, without the link's grace.
        tp_logger_->error("Clean-up failed: {}", e.what());
        stopped(status);
      }
    });
  });
}

int QuellBoxPlugin::connection_ended(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
    tp_logger_->info("TP Client closed.");
  } catch (const host::Interrupted& e) {
    if (e.by == host::Interrupted::By::termination) {
      tp_logger_->warn("Caught termination signal, exiting.");
    } else {
      tp_logger_->warn("Caught keyboard interrupt, exiting.");
    }
  } catch (const std::exception& e) {
    tp_logger_->error("Exception in TP Client:\n{}: {}", boost::core::demangle(typeid(e).name()),
                      e.what());
    return -1;
  }
  return 0;
}

QuellBoxPlugin::Held QuellBoxPlugin::held() const {
  const auto backlog = tp_client_->backlog();
  return {.from_touch_portal = backlog.bytes,
          .to_touch_portal = backlog.unsent,
          .to_quellbox = quellbox_client_.queued_bytes()};
}

void QuellBoxPlugin::run_loop() {
  for (;;) {
    try {
      loop_.run();
      return;
    } catch (const std::exception& e) {
      // Every handler and callback catches its own; this is a bug, not a reason to stop.
      tp_logger_->error("Exception on the event loop: {}", e.what());
    }
  }
}

void QuellBoxPlugin::onStart(const host::Info& info) {
  paired_ = true;
  tp_logger_->info("Connected to TP v{}, plugin v{}.", info.tp_version, info.plugin_version);
  handleSettings(info.settings);
  const bool link_running =
      quellbox_client_.qb_websocket_is_open() || quellbox_client_.link_active();
  if (!link_running) mirror_.tp_update_states_to_disconnected();
  tp_show_log_file(info.settings);
  notice_.paired();
  // A second pairing while the link is between attempts must not start a second link beside
  // it: every command would then go out twice.
  if (!link_running) quellbox_client_.qb_open_websocket();
}

void QuellBoxPlugin::tp_show_log_file(const host::SettingValues& held) {
  const auto setting = held.find(SETTING_LOG_FILE);
  if (setting != held.end() && setting->second == log_file_) return;
  touch_portal_.setting_update(SETTING_LOG_FILE, log_file_);
}

void QuellBoxPlugin::onSettingUpdate(const host::SettingsChange& change) {
  tp_logger_->debug("New settings: {}", change.values);
  handleSettings(change.values);
}

void QuellBoxPlugin::handleSettings(const host::SettingValues& settings) {
  const auto interval = reconnection_interval_setting(settings, *tp_logger_);
  // Applied at once, also to the wait in progress: Touch Portal shows the setting as saved.
  if (interval && quellbox_client_.set_reconnection_interval(*interval)) {
    tp_logger_->info("Reconnection interval is now {} s", interval->count());
  }
  if (const auto level = log_level_setting(settings, *tp_logger_)) set_log_level(*level);
  if (const auto notify = notify_setting(settings, *tp_logger_)) notice_.set_enabled(*notify);
}

void QuellBoxPlugin::set_log_level(spdlog::level::level_enum level) {
  if (level == tp_logger_->level() && level == client_logger_->level()) return;
  // Said at the more talkative of the two levels, so that the line shows either way.
  const bool quieter = level > tp_logger_->level();
  if (!quieter) tp_logger_->set_level(level);
  tp_logger_->info("Log level is now {}", spdlog::level::to_string_view(level));
  tp_logger_->set_level(level);
  client_logger_->set_level(level);
}

void QuellBoxPlugin::onShutdown(const host::Close&) {
  // Touch Portal is still there to read it: once the states have been shown, its buttons are
  // left showing that QuellBox is out of reach, not a last status that would soon be stale.
  stop(paired_ ? Farewell::show_disconnected : Farewell::none);
}

void QuellBoxPlugin::stop(Farewell farewell, std::function<void()> closed) {
  notice_.stop();
  // Push-to-talk's last mute goes out on the link before the link's close.
  push_to_talk_.stop();
  quellbox_client_.qb_close_websocket(std::move(closed));
  if (farewell == Farewell::show_disconnected) {
    try {
      mirror_.tp_update_states_to_disconnected();
    } catch (const std::exception& e) {
      tp_logger_->debug("Disconnected states not sent at shutdown: {}", e.what());
    }
  }
  tp_client_->disconnect();
}

// ---- Presses ---------------------------------------------------------------------------------

void QuellBoxPlugin::onAction(const host::Action& action) {
  if (tp_logger_->should_log(spdlog::level::debug))
    tp_logger_->debug("onAction: {}", describe(action));
  if (action.action_id == RECONNECT_ACTION_ID) return quellbox_client_.reconnect_now();
  const auto [command, echo] = route(action);
  if (!command) {
    tp_logger_->debug("No catalog entry for actionId: {}", action.action_id);
    return;
  }
  send(quellbox_, *command);
  // Shown once the command has gone out; QuellBox's next status message has the last word.
  if (echo) mirror_.tp_update_state_on_action(echo->status_name, echo->desired);
}

void QuellBoxPlugin::onHoldDown(const host::Hold& hold) {
  tp_logger_->debug("onHold_down: {}", hold.action_id);
  if (is_push_to_talk(hold)) push_to_talk_.press();
}

void QuellBoxPlugin::onHoldUp(const host::Hold& hold) {
  tp_logger_->debug("onHold_up: {}", hold.action_id);
  if (is_push_to_talk(hold)) push_to_talk_.release();
}

void QuellBoxPlugin::onNotificationOptionClicked(const host::NotificationClick& click) {
  if (click.notification_id == UNREACHABLE_NOTIFICATION_ID && click.option_id == RETRY_OPTION_ID)
    return quellbox_client_.reconnect_now();
  tp_logger_->debug("Ignoring option \"{}\" of notification \"{}\"", click.option_id,
                    click.notification_id);
}

// ---- The QuellBox client's events ------------------------------------------------------------

// The client has identified the plugin and asked for the custom actions already.
void QuellBoxPlugin::ws_on_open() {
  push_to_talk_.send_owed_mute();
  notice_.opened();
  touch_portal_.setting_update(SETTING_CONNECTION_STATUS, "Connected");
}

void QuellBoxPlugin::ws_on_message(const net::StatusUpdate& status) {
  mirror_.tp_apply_status_update(status);
}

void QuellBoxPlugin::ws_on_message(const net::CustomActions& actions) {
  mirror_.tp_publish_custom_actions(actions.names);
}

void QuellBoxPlugin::ws_on_close(int, std::string_view) {
  push_to_talk_.connection_lost(quellbox_client_.unwritten_from());
  notice_.lost();
  mirror_.tp_update_states_to_disconnected();
}

void QuellBoxPlugin::ws_on_attempt_failed(std::string_view reason) {
  notice_.attempt_failed(reason);
}

}  // namespace quellbox
