// The QuellBox link's three callbacks, run on the link's own thread: what an open connection,
// each message and the end of a connection mean for the plugin.
#include <type_traits>
#include <variant>

#include <spdlog/spdlog.h>

#include "plugin/quellbox_plugin.hpp"
#include "tables/ids.hpp"

namespace quellbox {

namespace qb = net::quellbox;

void QuellBoxPlugin::ws_on_open() {
  tp_logger_->info("QuellBox websocket opened");
  link_.qb_websocket_identify();
  link_.qb_websocket_request_custom_actions();
  push_to_talk_.send_owed_mute();
  tp_client_->setting_update(SETTING_CONNECTION_STATUS, "Connected");
}

void QuellBoxPlugin::ws_on_message(std::string_view message) {
  tp_logger_->debug("QuellBox websocket message: {}", message);
  std::visit(
      [this](const auto& inbound) {
        using T = std::decay_t<decltype(inbound)>;
        if constexpr (std::is_same_v<T, qb::StatusUpdate>) {
          mirror_.tp_apply_status_update(inbound);
        } else if constexpr (std::is_same_v<T, qb::CustomActions>) {
          mirror_.tp_publish_custom_actions(inbound.names);
        } else if (!inbound.reason.empty()) {
          tp_logger_->debug("Ignoring QuellBox message: {}", inbound.reason);
        }
      },
      qb::parse(message));
}

void QuellBoxPlugin::ws_on_close(int, std::string_view) {
  tp_logger_->info("QuellBox websocket closed.");
  link_.qb_websocket_closed();
  mirror_.tp_update_states_to_disconnected();
}

}  // namespace quellbox
