/*
 * Simulates a socket connection in memory, with the plugin's end as an asynchronous stream and the
 * peer's end driven by direct calls. Each pipe is indexed by the side that reads it: pipes_[peer]
 * carries what the plugin writes, pipes_[plugin] what it reads. At most one read and one write are
 * pending at a time. Calls that change what a pending operation waits for run pump(), which
 * completes what has become possible. Completions are posted to the loop, so a handler can start
 * its next operation without re-entering this code.
 */
#include "sim_stream.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace sim {

namespace asio = boost::asio;
using io::error_code;

class Connection::End final : public io::Stream {
 public:
  explicit End(std::shared_ptr<Connection> connection) : c_(std::move(connection)) {}
  ~End() override { c_->close_plugin(false); }

  void async_read_some(asio::mutable_buffer into, Done done) override {
    c_->async_read(into, std::move(done));
  }
  void async_write_some(io::WriteBuffers bytes, Done done) override {
    c_->async_write(bytes, std::move(done));
  }
  std::size_t write_some(io::WriteBuffers bytes, error_code& ec) override {
    return c_->write_now(bytes, ec);
  }
  void shutdown_send(error_code& ec) override {
    ec = {};
    c_->shutdown_plugin_send();
  }
  void close() noexcept override { c_->close_plugin(false); }
  void close_gracefully() noexcept override { c_->close_plugin(true); }

 private:
  std::shared_ptr<Connection> c_;
};

Connection::Connection(asio::io_context& loop, std::size_t capacity, Cut cut, Tap tap)
    : loop_(loop), capacity_(capacity), cut_(std::move(cut)), tap_(std::move(tap)) {}

std::unique_ptr<io::Stream> Connection::plugin_end() {
  return std::make_unique<End>(shared_from_this());
}

std::string Connection::take() {
  auto& pipe = pipes_[peer];
  std::string bytes(pipe.bytes.begin(), pipe.bytes.end());
  // Cleared before pump(), which may append the next part of a pending write; that part is left
  // for the next take().
  pipe.bytes.clear();
  pump();
  return bytes;
}

// Unlike the plugin's writes, these are not limited by capacity_.
void Connection::put(std::string_view bytes) {
  if (closed_[peer] || closed_[plugin] || bytes.empty()) return;
  tap_(peer, bytes);
  pipes_[plugin].bytes.insert(pipes_[plugin].bytes.end(), bytes.begin(), bytes.end());
  pump();
}

void Connection::close_peer() {
  if (closed_[peer]) return;
  closed_[peer] = true;
  // Bytes already put stay readable, and the plugin gets eof after them. What the peer has not
  // taken is dropped.
  pipes_[plugin].shut = true;
  pipes_[peer].bytes.clear();
  pump();
}

void Connection::reset_peer() {
  if (closed_[peer]) return;
  closed_[peer] = true;
  pipes_[plugin].reset = true;
  // A reset discards even bytes already put, so the plugin's next read fails at once unless reads
  // are held.
  pipes_[plugin].bytes.clear();
  pipes_[peer].bytes.clear();
  pump();
}

void Connection::hold_plugin_reads(bool held) {
  // A read started while held stays pending; releasing the hold lets pump() complete it.
  pipes_[plugin].held = held;
  pump();
}

void Connection::async_read(asio::mutable_buffer into, io::Stream::Done done) {
  if (closed_[plugin]) return complete(std::move(done), asio::error::bad_descriptor, 0);
  pipes_[plugin].into = into;
  pipes_[plugin].on_read = std::move(done);
  pump();
}

void Connection::async_write(io::WriteBuffers bytes, io::Stream::Done done) {
  if (closed_[plugin]) return complete(std::move(done), asio::error::bad_descriptor, 0);
  // The buffers refer to the caller's memory, which must stay valid until done is called.
  pipes_[peer].pending = bytes;
  pipes_[peer].on_write = std::move(done);
  pump();
}

std::size_t Connection::write_now(io::WriteBuffers bytes, error_code& ec) {
  ec = {};
  auto& pipe = pipes_[peer];
  if (closed_[plugin]) {
    ec = asio::error::bad_descriptor;
    return 0;
  }
  if (closed_[peer] || pipe.shut) {
    ec = asio::error::broken_pipe;
    return 0;
  }
  // The min keeps the unsigned subtraction from wrapping. With a capacity of 100 and 90 bytes
  // waiting, a write of 25 takes 10.
  const std::size_t room = capacity_ - std::min(capacity_, pipe.bytes.size());
  if (room == 0) {
    ec = asio::error::would_block;
    return 0;
  }
  return append(pipe, bytes, room);
}

void Connection::shutdown_plugin_send() {
  pipes_[peer].shut = true;
  pump();
}

void Connection::close_plugin(bool gracefully) {
  if (closed_[plugin]) return;
  // Unread bytes make a close a reset, unless they were read and dropped first.
  const bool unread = !pipes_[plugin].bytes.empty() && !gracefully;
  // Set before the callback, so that a close from inside it returns at once. Bytes the plugin
  // already wrote stay for the peer to take.
  closed_[plugin] = true;
  if (auto closed = std::exchange(on_plugin_close, nullptr)) closed();
  pipes_[plugin].bytes.clear();
  pipes_[peer].shut = true;
  if (unread) pipes_[peer].reset = true;
  if (auto done = std::exchange(pipes_[plugin].on_read, nullptr))
    complete(std::move(done), asio::error::operation_aborted, 0);
  if (auto done = std::exchange(pipes_[peer].on_write, nullptr))
    complete(std::move(done), asio::error::operation_aborted, 0);
}

std::size_t Connection::append(Pipe& to, io::WriteBuffers bytes, std::size_t room) {
  std::size_t taken = 0;
  for (const auto& buffer : bytes) {
    // With room for 8, buffers of 6 and 10 bytes give 6 and then 2. The tap sees just the bytes
    // taken, one call per buffer.
    const std::size_t n = std::min(buffer.size(), room - taken);
    const auto* data = static_cast<const char*>(buffer.data());
    to.bytes.insert(to.bytes.end(), data, data + n);
    tap_(plugin, std::string_view(data, n));
    taken += n;
    if (taken == room) break;
  }
  return taken;
}

void Connection::complete(io::Stream::Done done, error_code ec, std::size_t n) {
  asio::post(loop_, [done = std::move(done), ec, n] { done(ec, n); });
}

void Connection::pump() {
  auto& in = pipes_[plugin];
  if (in.on_read && !in.held) {
    // Waiting bytes come before a reset or the end of the stream, so data sent before an orderly
    // close is read first.
    if (!in.bytes.empty()) {
      std::size_t n = std::min(in.into.size(), in.bytes.size());
      // The cut is kept between 1 and n, as a read of 0 bytes without an error would be no
      // progress. For n = 10, a cut of 0 gives 1 and a cut of 50 gives 10.
      n = std::max<std::size_t>(1, std::min(n, cut_(n)));
      std::copy_n(in.bytes.begin(), n, static_cast<char*>(in.into.data()));
      in.bytes.erase(in.bytes.begin(), in.bytes.begin() + static_cast<std::ptrdiff_t>(n));
      complete(std::exchange(in.on_read, nullptr), {}, n);
    } else if (in.reset) {
      complete(std::exchange(in.on_read, nullptr), asio::error::connection_reset, 0);
    } else if (in.shut) {
      complete(std::exchange(in.on_read, nullptr), asio::error::eof, 0);
    }
  }
  auto& out = pipes_[peer];
  if (out.on_write) {
    if (closed_[peer] || out.reset) {
      complete(std::exchange(out.on_write, nullptr), asio::error::connection_reset, 0);
      return;
    }
    const std::size_t room = capacity_ - std::min(capacity_, out.bytes.size());
    if (room > 0) {
      // A write completes with what fitted, even if that is only part of it; sending the rest
      // takes another write.
      const std::size_t n = append(out, out.pending, room);
      complete(std::exchange(out.on_write, nullptr), {}, n);
    }
  }
}

}  // namespace sim
