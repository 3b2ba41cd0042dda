// Push-to-talk: holding the button unmutes, letting go mutes again, with the microphone open
// for at least PTT_PACING_SECONDS as QuellBox sees it, however short the tap.
#include <chrono>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "plugin/quellbox_plugin.hpp"
#include "plugin/text.hpp"

namespace quellbox {
namespace {

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool is_push_to_talk(const nlohmann::json& data) {
  return data.contains("actionId") && data["actionId"].is_string() &&
         data["actionId"].get_ref<const std::string&>() == PUSH_TO_TALK_ID;
}

}  // namespace

void QuellBoxPlugin::onHoldDown(const nlohmann::json& data) {
  TPLogger->debug("onHold_down: {}", JsonText{data});
  if (!is_push_to_talk(data)) return;
  {
    std::lock_guard lock(qb_ptt_lock);
    qb_ptt_last_press = monotonic_seconds();
  }
  qb_websocket_send_action("toggle_mute", "off");
  tp_set_state("mute", "inactive");
}

void QuellBoxPlugin::onHoldUp(const nlohmann::json& data) {
  TPLogger->debug("onHold_up: {}", JsonText{data});
  if (!is_push_to_talk(data)) return;
  double elapsed = 0;
  {
    std::lock_guard lock(qb_ptt_lock);
    elapsed = monotonic_seconds() - qb_ptt_last_press;
  }
  if (elapsed < PTT_PACING_SECONDS)
    pacing_sleep(std::chrono::duration<double>(PTT_PACING_SECONDS - elapsed));
  qb_websocket_send_action("toggle_mute", "on");
  tp_set_state("mute", "active");
}

void QuellBoxPlugin::pacing_sleep(std::chrono::duration<double> duration) {
  std::unique_lock lock(stop_lock);
  stop_signal.wait_for(lock, duration, [this] { return stopping; });
}

void QuellBoxPlugin::end_pacing_sleeps() {
  {
    std::lock_guard lock(stop_lock);
    stopping = true;
  }
  stop_signal.notify_all();
}

}  // namespace quellbox
