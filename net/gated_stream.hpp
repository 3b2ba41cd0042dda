// The stream under the link's websocket::stream: reads go to the TCP stream, and every write
// after the handshake goes through the connection's WriteGate, so Beast's own frames (pongs,
// the close frame) queue with the text frames that senders write themselves. Beast stays the
// reader. Its teardown and its timeouts shut the gate before they close the socket.
// Include only where Beast is included anyway (ws_link.cpp).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "net/write_gate.hpp"

namespace net {

class GatedStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;

  GatedStream(boost::asio::io_context& io, std::size_t max_queued_bytes)
      : tcp_(io), gate_(tcp_.socket(), max_queued_bytes) {}

  executor_type get_executor() noexcept { return tcp_.get_executor(); }
  boost::beast::tcp_stream& tcp() noexcept { return tcp_; }
  WriteGate& gate() noexcept { return gate_; }

  template <class MutableBuffers, class ReadToken>
  auto async_read_some(const MutableBuffers& buffers, ReadToken&& token) {
    return tcp_.async_read_some(buffers, std::forward<ReadToken>(token));
  }

  // Takes the whole buffer sequence: one call is one of Beast's frames.
  template <class ConstBuffers, class WriteToken>
  auto async_write_some(const ConstBuffers& buffers, WriteToken&& token) {
    return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& bytes) {
          if (!gate_.opened()) return tcp_.async_write_some(bytes, std::move(handler));
          std::string frame(boost::asio::buffer_size(bytes), '\0');
          boost::asio::buffer_copy(boost::asio::buffer(frame), bytes);
          auto held = std::make_shared<decltype(handler)>(std::move(handler));
          gate_.write(std::move(frame), [held](const boost::system::error_code& ec,
                                               std::size_t size) { (*held)(ec, size); });
        },
        token, buffers);
  }

 private:
  boost::beast::tcp_stream tcp_;
  WriteGate gate_;  // writes to tcp_'s socket
};

// Found by Beast through argument-dependent lookup.

// The closing handshake is done: the socket's send side shuts, and it closes once QuellBox
// has closed its side.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, GatedStream& stream, TeardownHandler&& handler) {
  stream.gate().shut();
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.tcp(), std::forward<TeardownHandler>(handler));
}

inline void teardown(boost::beast::role_type role, GatedStream& stream,
                     boost::system::error_code& ec) {
  stream.gate().shut();
  using boost::beast::websocket::teardown;
  teardown(role, stream.tcp(), ec);
}

// Beast's timeouts close the socket through this.
inline void beast_close_socket(GatedStream& stream) {
  stream.gate().shut();
  boost::beast::close_socket(stream.tcp());
}

}  // namespace net
