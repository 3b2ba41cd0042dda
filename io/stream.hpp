// The byte streams both clients run on, Touch Portal's socket and QuellBox's, and the attempt
// that opens one: TCP in a run (tcp_stream.hpp), the simulator's bounded in-memory stream in
// tests. Callers see no socket.
//
// Threads: the loop's. A stream's and a connector's completions run on the loop, never inside
// the call that began them. The write gate alone also calls write_some() from other threads in
// its own tests, under its lock.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "tables/peer.hpp"

namespace io {

using boost::system::error_code;
// What one write takes: a frame's head and its body, or one buffer and an empty one.
using WriteBuffers = std::array<boost::asio::const_buffer, 2>;

class Stream {
 public:
  using Done = std::function<void(const error_code& ec, std::size_t bytes)>;

  virtual ~Stream() = default;  // closes

  // At most one read and one asynchronous write in progress at a time. A read ends with
  // boost::asio::error::eof once the peer has closed its side and everything before is read.
  virtual void async_read_some(boost::asio::mutable_buffer into, Done done) = 0;
  virtual void async_write_some(WriteBuffers bytes, Done done) = 0;
  // Takes what fits now without waiting: would_block when nothing does.
  virtual std::size_t write_some(WriteBuffers bytes, error_code& ec) = 0;

  // Nothing more goes out: the peer reads the end of the stream after what was written.
  virtual void shutdown_send(error_code& ec) = 0;
  // The operations in progress end with operation_aborted and the stream closes; the peer
  // sees the end of the stream, or a reset if it left bytes unread. Never throws; repeatable.
  virtual void close() noexcept = 0;
  // As close(), but bytes the peer sent and the plugin has not read are read and dropped
  // first (a bounded amount), so that the peer's last view is a clean end of stream, not a
  // reset that could make it lose the plugin's last messages.
  virtual void close_gracefully() noexcept = 0;
};

// One attempt to open a stream to an endpoint; destroying it abandons the attempt, whose
// callback then never runs.
class Connector {
 public:
  // `ec` is empty once connected, with the stream; else the system's reason.
  using Connected = std::function<void(const error_code& ec, std::unique_ptr<Stream> stream)>;

  virtual ~Connector() = default;
  // Call once.
  virtual void connect(const peer::Endpoint& to, Connected done) = 0;
};

// Beast's and Asio's composed operations (async_write, the WebSocket) over a Stream: the stream
// concepts' members, each completion boxed into a Stream::Done.
class AsioStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  AsioStream(executor_type executor, Stream& stream)
      : executor_(std::move(executor)), stream_(stream) {}

  executor_type get_executor() const noexcept { return executor_; }
  Stream& stream() noexcept { return stream_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& into) {
          stream_.async_read_some(first_of<boost::asio::mutable_buffer>(into),
                                  boxed(std::move(handler)));
        },
        token, buffers);
  }

  // Writes the first of the buffers (Asio's composed writes call again for the rest).
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& bytes) {
          stream_.async_write_some(
              {first_of<boost::asio::const_buffer>(bytes), boost::asio::const_buffer()},
              boxed(std::move(handler)));
        },
        token, buffers);
  }

 private:
  template <class Buffer, class Buffers>
  static Buffer first_of(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const Buffer buffer = *it;
      if (buffer.size() > 0) return buffer;
    }
    return Buffer();
  }

  // Asio's handlers may only move; a Stream::Done is copied.
  template <class Handler>
  static Stream::Done boxed(Handler handler) {
    auto held = std::make_shared<Handler>(std::move(handler));
    return [held](const error_code& ec, std::size_t n) { (*held)(ec, n); };
  }

  executor_type executor_;
  Stream& stream_;
};

}  // namespace io
