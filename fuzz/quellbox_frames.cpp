// Arbitrary bytes as what QuellBox sends after the WebSocket handshake: frames, fragments,
// control frames, or garbage. The harness is the server: for each input it accepts the
// client's next connection attempt on loopback, answers the handshake, writes the input
// verbatim, ends its side and reads until the client has dropped the connection. The QuellBox
// client is the real one, its link reconnecting at once on a loop of its own, and its events go
// to the plugin's handlers, as in a run; the plugin has no Touch Portal, so its updates throw
// peer::NotConnected, which the link catches and logs as it would any callback's failure. The
// plugin's own loop never runs: the harness's loop thread is the only one that touches the
// plugin once it is built.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket.hpp>

#include "io/machine.hpp"
#include "net/quellbox_client.hpp"
#include "plugin/quellbox_plugin.hpp"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

class Harness {
 public:
  Harness()
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        plugin_(plugin_options()),
        client_(loop_, machine_,
                peer::Endpoint{"127.0.0.1", acceptor_.local_endpoint().port(), "/"},
                client_logger()) {
    // No links of the plugin's own, no pacing timers.
    plugin_.touch_portal_handlers().onShutdown(host::Close{});
    client_.set_handlers(plugin_.quellbox_handlers());
    // Reconnecting at once: each input is served on the next connection.
    client_.set_reconnection_interval(std::chrono::duration<double>::zero());
    client_.qb_open_websocket();
    thread_ = std::thread([this] { loop_.run(); });
  }

  ~Harness() {
    asio::post(loop_, [this] { client_.qb_close_websocket(); });
    work_.reset();
    thread_.join();
  }

  void serve(const std::uint8_t* data, std::size_t size) {
    // libFuzzer's timer signal interrupts blocking calls: each is tried again.
    boost::system::error_code ec;
    tcp::socket accepted(io_);
    do {
      acceptor_.accept(accepted, ec);
    } while (ec == asio::error::interrupted);
    if (ec) {
      std::fprintf(stderr, "accept failed: %s\n", ec.message().c_str());
      std::abort();
    }
    websocket::stream<tcp::socket> ws(std::move(accepted));
    ws.accept(ec);
    if (ec) return;
    auto& socket = ws.next_layer();
    for (std::size_t sent = 0; sent < size && (!ec || ec == asio::error::interrupted);) {
      sent += socket.write_some(asio::buffer(data + sent, size - sent), ec);
    }
    socket.shutdown(tcp::socket::shutdown_send, ec);
    // The link's answers (pongs, close frames) are read and dropped until it hangs up, by
    // which time it has handled everything the input held.
    std::array<char, 4096> sink{};
    do {
      socket.read_some(asio::buffer(sink), ec);
    } while (!ec || ec == asio::error::interrupted);
  }

 private:
  static quellbox::Options plugin_options() {
    quellbox::Options o;
    o.touch_portal = {"127.0.0.1", 9};  // never connected
    o.quellbox = {"127.0.0.1", 9, "/"};
    o.log_sinks = {std::make_shared<spdlog::sinks::null_sink_mt>()};
    o.plugin_log_level = spdlog::level::debug;
    return o;
  }

  // At debug level, as the plugin's: what the client passes over is formatted too.
  static std::shared_ptr<spdlog::logger> client_logger() {
    auto logger =
        std::make_shared<spdlog::logger>("client", std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(spdlog::level::debug);
    return logger;
  }

  asio::io_context io_;  // the harness's own blocking socket calls
  tcp::acceptor acceptor_;
  quellbox::QuellBoxPlugin plugin_;
  asio::io_context loop_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{loop_.get_executor()};
  io::SystemMachine machine_{loop_};
  net::QuellBoxClient client_;
  std::thread thread_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;
  harness.serve(data, size);
  return 0;
}
