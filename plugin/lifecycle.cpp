// Start-up, settings and shutdown: the program's entry and the three host events that start,
// reconfigure and stop the plugin.
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <typeinfo>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#endif

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "plugin/quellbox_plugin.hpp"
#include "plugin/text.hpp"

namespace quellbox {
namespace {

// Longest wait between two connection attempts that the setting may ask for.
constexpr double MAX_RECONNECTION_SECONDS = 24 * 60 * 60;

std::shared_ptr<spdlog::logger> make_logger(std::string name,
                                            const std::vector<spdlog::sink_ptr>& sinks,
                                            spdlog::level::level_enum level) {
  auto logger = std::make_shared<spdlog::logger>(std::move(name), sinks.begin(), sinks.end());
  logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %^%-7l%$ %n: %v");
  logger->set_level(level);
  return logger;
}

std::vector<spdlog::sink_ptr> standard_output() {
  // Colours only on a terminal: Touch Portal keeps what plugins print in its own log.
  return {std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic)};
}

std::string type_name(const std::exception& e) {
  const char* mangled = typeid(e).name();
#if __has_include(<cxxabi.h>)
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> readable(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  if (status == 0 && readable) return readable.get();
#endif
  return mangled;
}

// "?" for a missing member; a present one unchanged, even when empty.
std::string member_or_unknown(const nlohmann::json& data, const char* name) {
  if (!data.is_object() || !data.contains(name)) return "?";
  return value_text(data.at(name));
}

// Seconds from a setting value: a number, or text holding one.
std::optional<double> seconds_from(const nlohmann::json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  const char* first = text.data();
  const char* last = text.data() + text.size();
  while (first != last && *first == ' ')
    ++first;
  while (last != first && last[-1] == ' ')
    --last;
  double seconds = 0;
#if defined(__cpp_lib_to_chars)
  const auto [end, error] = std::from_chars(first, last, seconds);
  if (error != std::errc() || end != last) return std::nullopt;
#else
  // A libc++ without floating-point from_chars (older macOS SDKs): strtod reads the same forms
  // in the "C" locale, which the plugin never leaves, and more (a '+', leading white space,
  // hexadecimal), which from_chars refuses and so is refused here too.
  const std::string number(first, last);
  if (number.empty() || number.front() == '+' ||
      std::isspace(static_cast<unsigned char>(number.front())) ||
      number.find_first_of("xX") != std::string::npos)
    return std::nullopt;
  char* end = nullptr;
  errno = 0;
  seconds = std::strtod(number.c_str(), &end);
  if (end != number.c_str() + number.size() || errno == ERANGE) return std::nullopt;
#endif
  return seconds;
}

}  // namespace

QuellBoxPlugin::QuellBoxPlugin(Options options) : options_(std::move(options)) {
  const auto sinks = options_.log_sinks.empty() ? standard_output() : options_.log_sinks;
  TPLogger = make_logger(std::string(PLUGIN_ID), sinks, options_.plugin_log_level);
  TPClient = std::make_unique<host::TPClient>(std::string(PLUGIN_NAME), options_.touch_portal,
                                              make_logger("TPClient", sinks, spdlog::level::info));
  register_handlers();
}

QuellBoxPlugin::~QuellBoxPlugin() {
  qb_close_websocket();
  end_pacing_sleeps();
  // Joins the handler threads while everything they use is still alive.
  TPClient.reset();
}

void QuellBoxPlugin::register_handlers() {
  using host::TPEvent;
  const auto bind = [this](void (QuellBoxPlugin::*handler)(const nlohmann::json&)) {
    return [this, handler](const nlohmann::json& data) { (this->*handler)(data); };
  };
  TPClient->on(TPEvent::onSettingUpdate, bind(&QuellBoxPlugin::onSettingUpdate));
  TPClient->on(TPEvent::onConnect, bind(&QuellBoxPlugin::onStart));
  TPClient->on(TPEvent::onAction, bind(&QuellBoxPlugin::onAction));
  TPClient->on(TPEvent::onHold_down, bind(&QuellBoxPlugin::onHoldDown));
  TPClient->on(TPEvent::onHold_up, bind(&QuellBoxPlugin::onHoldUp));
  TPClient->on(TPEvent::onShutdown, bind(&QuellBoxPlugin::onShutdown));
}

int QuellBoxPlugin::main() {
  int status = 0;
  TPClient->set_log_level("INFO");
  try {
    TPClient->connect();
    TPLogger->info("TP Client closed.");
  } catch (const host::Interrupted& e) {
    if (e.by == host::Interrupted::By::termination) {
      TPLogger->warn("Caught termination signal, exiting.");
    } else {
      TPLogger->warn("Caught keyboard interrupt, exiting.");
    }
  } catch (const std::exception& e) {
    TPLogger->error("Exception in TP Client:\n{}: {}", type_name(e), e.what());
    status = -1;
  }
  TPClient->disconnect();
  qb_close_websocket();
  end_pacing_sleeps();
  TPLogger->info("{} stopped.", PLUGIN_NAME);
  return status;
}

void QuellBoxPlugin::onStart(const nlohmann::json& data) {
  TPLogger->info("Connected to TP v{}, plugin v{}.", member_or_unknown(data, "tpVersionString"),
                 member_or_unknown(data, "pluginVersion"));
  if (data.contains("settings") && !data["settings"].empty()) handleSettings(data["settings"]);
  if (qb_websocket_is_open()) return;
  // A second pairing while the link is between attempts must not start a second link beside
  // it: every command would then go out twice.
  if (qb_link_active()) return;
  tp_update_states_to_disconnected();
  qb_open_websocket();
}

void QuellBoxPlugin::onSettingUpdate(const nlohmann::json& data) {
  TPLogger->debug("New settings: {}", JsonText{data});
  if (data.contains("values") && !data["values"].empty()) handleSettings(data["values"]);
}

void QuellBoxPlugin::handleSettings(const nlohmann::json& settings) {
  if (!settings.is_array()) {
    TPLogger->warn("Ignoring settings that are not a list: {}", JsonText{settings});
    return;
  }
  std::map<std::string, nlohmann::json, std::less<>> folded;
  for (const auto& element : settings) {
    if (!element.is_object() || element.empty()) {
      TPLogger->debug("Ignoring settings element without a member: {}", JsonText{element});
      continue;
    }
    folded.insert_or_assign(element.begin().key(), element.begin().value());
  }
  const auto interval = folded.find(SETTING_RECONNECTION_INTERVAL);
  if (interval == folded.end() || interval->second.is_null()) return;
  const auto seconds = seconds_from(interval->second);
  if (!seconds || !std::isfinite(*seconds) || *seconds <= 0) {
    TPLogger->warn("Ignoring \"{}\" = {}: not a positive number of seconds",
                   SETTING_RECONNECTION_INTERVAL, JsonText{interval->second});
    return;
  }
  if (*seconds > MAX_RECONNECTION_SECONDS) {
    TPLogger->warn("\"{}\" = {} is more than a day; using one day", SETTING_RECONNECTION_INTERVAL,
                   JsonText{interval->second});
  }
  reconnection_seconds_.store(std::min(*seconds, MAX_RECONNECTION_SECONDS));
}

void QuellBoxPlugin::onShutdown(const nlohmann::json&) {
  TPClient->disconnect();
  qb_close_websocket();
  end_pacing_sleeps();
}

std::chrono::duration<double> QuellBoxPlugin::reconnection_interval() const {
  return std::chrono::duration<double>(reconnection_seconds_.load());
}

}  // namespace quellbox
