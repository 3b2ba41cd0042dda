// Start-up, settings and shutdown: the program's entry and the three host events that start,
// reconfigure and stop the plugin.
#include <typeinfo>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <boost/core/demangle.hpp>
#include <nlohmann/json.hpp>

#include "plugin/quellbox_plugin.hpp"
#include "plugin/text.hpp"
#include "tables/ids.hpp"

namespace quellbox {
namespace {

std::shared_ptr<spdlog::logger> make_logger(std::string name,
                                            const std::vector<spdlog::sink_ptr>& sinks,
                                            spdlog::level::level_enum level) {
  auto logger = std::make_shared<spdlog::logger>(std::move(name), sinks.begin(), sinks.end());
  logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %^%-7l%$ %n: %v");
  logger->set_level(level);
  return logger;
}

std::vector<spdlog::sink_ptr> sinks_of(const Options& options) {
  if (!options.log_sinks.empty()) return options.log_sinks;
  // Standard output, with colours only on a terminal: Touch Portal keeps what plugins print in
  // its own log.
  return {std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic)};
}

// "?" for a missing member; a present one unchanged, even when empty.
std::string member_or_unknown(const nlohmann::json& data, const char* name) {
  if (!data.is_object() || !data.contains(name)) return "?";
  return value_text(data.at(name));
}

}  // namespace

QuellBoxPlugin::QuellBoxPlugin(Options options)
    : tp_logger_(make_logger(std::string(PLUGIN_ID), sinks_of(options), options.plugin_log_level)),
      tp_client_(std::make_unique<host::TPClient>(
          std::string(PLUGIN_NAME), options.touch_portal,
          make_logger("TPClient", tp_logger_->sinks(), spdlog::level::info))),
      settings_(tp_logger_),
      mirror_(*tp_client_, tp_logger_),
      link_(options.quellbox,
            {[this] { ws_on_open(); }, [this](std::string_view message) { ws_on_message(message); },
             [this](int code, std::string_view reason) { ws_on_close(code, reason); }},
            tp_logger_),
      push_to_talk_(link_, mirror_, tp_logger_) {
  register_handlers();
}

QuellBoxPlugin::~QuellBoxPlugin() {
  push_to_talk_.stop();
  link_.qb_close_websocket();
  // Joins the handler threads while everything they use is still alive.
  tp_client_.reset();
}

void QuellBoxPlugin::register_handlers() {
  using host::TPEvent;
  const auto bind = [this](void (QuellBoxPlugin::*handler)(const nlohmann::json&)) {
    return [this, handler](const nlohmann::json& data) { (this->*handler)(data); };
  };
  tp_client_->on(TPEvent::onSettingUpdate, bind(&QuellBoxPlugin::onSettingUpdate));
  tp_client_->on(TPEvent::onConnect, bind(&QuellBoxPlugin::onStart));
  tp_client_->on(TPEvent::onAction, bind(&QuellBoxPlugin::onAction));
  tp_client_->on(TPEvent::onHold_down, bind(&QuellBoxPlugin::onHoldDown));
  tp_client_->on(TPEvent::onHold_up, bind(&QuellBoxPlugin::onHoldUp));
  tp_client_->on(TPEvent::onShutdown, bind(&QuellBoxPlugin::onShutdown));
}

int QuellBoxPlugin::main() {
  int status = 0;
  tp_client_->set_log_level("INFO");
  try {
    tp_client_->connect();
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
    status = -1;
  }
  stop(Farewell::none);
  tp_logger_->info("{} stopped.", PLUGIN_NAME);
  return status;
}

void QuellBoxPlugin::onStart(const nlohmann::json& data) {
  paired_ = true;
  tp_logger_->info("Connected to TP v{}, plugin v{}.", member_or_unknown(data, "tpVersionString"),
                   member_or_unknown(data, "pluginVersion"));
  if (data.contains("settings") && !data["settings"].empty()) handleSettings(data["settings"]);
  if (link_.qb_websocket_is_open()) return;
  // A second pairing while the link is between attempts must not start a second link beside
  // it: every command would then go out twice.
  if (link_.qb_link_active()) return;
  mirror_.tp_update_states_to_disconnected();
  link_.qb_open_websocket();
}

void QuellBoxPlugin::onSettingUpdate(const nlohmann::json& data) {
  tp_logger_->debug("New settings: {}", JsonText{data});
  if (data.contains("values") && !data["values"].empty()) handleSettings(data["values"]);
}

void QuellBoxPlugin::handleSettings(const nlohmann::json& settings) {
  // Settings validates the value; the link holder keeps the one in force.
  const auto interval = settings_.apply(settings);
  if (!interval) return;
  // Applied at once, also to the wait in progress: Touch Portal shows the setting as saved.
  tp_logger_->info("Reconnection interval is now {} s", interval->count());
  link_.qb_set_reconnection_interval(settings_.reconnection_interval());
}

std::chrono::duration<double> QuellBoxPlugin::reconnection_interval() const {
  return settings_.reconnection_interval();
}

void QuellBoxPlugin::onShutdown(const nlohmann::json&) {
  // Touch Portal is still there to read it: once the states have been shown, its buttons are
  // left showing that QuellBox is out of reach, not a last status that would soon be stale.
  stop(paired_ ? Farewell::show_disconnected : Farewell::none);
}

void QuellBoxPlugin::stop(Farewell farewell) {
  // Push-to-talk's last mute goes out on the link before the link's close.
  push_to_talk_.stop();
  link_.qb_close_websocket();
  if (farewell == Farewell::show_disconnected) {
    try {
      mirror_.tp_update_states_to_disconnected();
    } catch (const std::exception& e) {
      tp_logger_->debug("Disconnected states not sent at shutdown: {}", e.what());
    }
  }
  tp_client_->disconnect();
}

void QuellBoxPlugin::tp_send_states() {
  mirror_.tp_send_states();
}

}  // namespace quellbox
