// The stream under the link's websocket::stream: reads go to the connection's byte stream, and
// every write after the handshake goes through the connection's WriteGate, so Beast's own
// frames (pongs, the close frame) queue with the text frames that senders write themselves.
// Beast stays the reader. Its teardown shuts the gate before it closes the stream, and is
// bounded on the plugin's clock: Beast's own timeouts are not used, since they run on the
// steady clock alone. Include only where Beast is included anyway (ws_link.cpp).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>

#include "io/stream.hpp"
#include "io/timers.hpp"
#include "net/write_gate.hpp"

namespace net {

class GatedStream {
 public:
  using executor_type = io::AsioStream::executor_type;

  // `teardown_limit` bounds the wait for QuellBox's end of the stream after a closing handshake.
  GatedStream(executor_type executor, std::unique_ptr<io::Stream> stream,
              std::size_t max_queued_bytes, io::Timers& timers,
              std::chrono::milliseconds teardown_limit)
      : stream_(std::move(stream)),
        io_(executor, *stream_),
        gate_(executor, *stream_, max_queued_bytes),
        timers_(timers),
        teardown_limit_(teardown_limit) {}

  executor_type get_executor() noexcept { return io_.get_executor(); }
  io::Stream& stream() noexcept { return *stream_; }
  WriteGate& gate() noexcept { return gate_; }

  template <class MutableBuffers, class ReadToken>
  auto async_read_some(const MutableBuffers& buffers, ReadToken&& token) {
    return io_.async_read_some(buffers, std::forward<ReadToken>(token));
  }

  // Takes the whole buffer sequence: one call is one of Beast's frames.
  template <class ConstBuffers, class WriteToken>
  auto async_write_some(const ConstBuffers& buffers, WriteToken&& token) {
    return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& bytes) {
          if (!gate_.opened()) return io_.async_write_some(bytes, std::move(handler));
          std::string frame(boost::asio::buffer_size(bytes), '\0');
          boost::asio::buffer_copy(boost::asio::buffer(frame), bytes);
          auto held = std::make_shared<decltype(handler)>(std::move(handler));
          gate_.write(std::move(frame), [held](const boost::system::error_code& ec,
                                               std::size_t size) { (*held)(ec, size); });
        },
        token, buffers);
  }

  // The closing handshake is done: the send side shuts, and the stream closes once QuellBox has
  // closed its side, or at the limit.
  void teardown(std::function<void(const boost::system::error_code&)> done) {
    gate_.shut();
    boost::system::error_code ec;
    stream_->shutdown_send(ec);
    if (ec) {
      stream_->close();
      return boost::asio::post(get_executor(), [done = std::move(done), ec] { done(ec); });
    }
    teardown_timer_ = timers_.timer();
    teardown_timer_->wait_until(timers_.now() + teardown_limit_, [this] { stream_->close(); });
    drain(std::move(done));
  }

  // The connection goes at once: senders stop touching the stream before it closes.
  void drop() noexcept {
    gate_.shut();
    if (teardown_timer_) teardown_timer_->cancel();
    stream_->close();
  }

 private:
  void drain(std::function<void(const boost::system::error_code&)> done) {
    stream_->async_read_some(
        boost::asio::buffer(scratch_),
        [this, done = std::move(done)](const boost::system::error_code& ec, std::size_t) mutable {
          if (!ec) return drain(std::move(done));
          teardown_timer_->cancel();
          stream_->close();
          done(ec == boost::asio::error::eof ? boost::system::error_code() : ec);
        });
  }

  std::unique_ptr<io::Stream> stream_;
  io::AsioStream io_;
  WriteGate gate_;  // writes to stream_
  io::Timers& timers_;
  const std::chrono::milliseconds teardown_limit_;
  std::unique_ptr<io::Timer> teardown_timer_;
  std::array<char, 512> scratch_{};
};

// Found by Beast through argument-dependent lookup.

template <class TeardownHandler>
void async_teardown(boost::beast::role_type, GatedStream& stream, TeardownHandler&& handler) {
  auto held =
      std::make_shared<std::decay_t<TeardownHandler>>(std::forward<TeardownHandler>(handler));
  stream.teardown([held](const boost::system::error_code& ec) { (*held)(ec); });
}

// Beast's synchronous close, which the link never uses.
inline void teardown(boost::beast::role_type, GatedStream& stream, boost::system::error_code& ec) {
  stream.drop();
  ec = {};
}

// Beast's timeouts (never set) would close the stream through this.
inline void beast_close_socket(GatedStream& stream) {
  stream.drop();
}

}  // namespace net
