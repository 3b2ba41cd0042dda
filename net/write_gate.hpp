// The one way onto a connection's socket once its handshake is done. A sender masks its text
// frame and writes it to the socket itself, without blocking; what the socket does not take
// waits, in order, in a backlog that is written out (one outstanding write) as the socket
// takes more, and later frames queue behind it. Beast's own writes (pong and close frames)
// come through here too, so no two frames ever interleave on the socket.
//
// Threads: in the plugin every call comes from its loop, which runs the socket's io_context
// (the backlog's writes and the failure's report are posted there). send_text() is safe from
// another thread as well, under the gate's lock; its tests send from theirs. The gate shuts
// before the socket closes: from then on nothing touches the socket, so a sender never writes
// to a closed (or reused) descriptor.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "io/stream.hpp"

namespace net {

class MaskKeys;

class WriteGate {
 public:
  using error_code = boost::system::error_code;
  // GatedStream wraps Beast's handler (which only moves) to make it one.
  using WriteHandler = std::function<void(const error_code&, std::size_t)>;

  // `max_queued_bytes` bounds the text bytes waiting in the backlog. The gate's completions
  // are posted to `executor`, the loop's.
  WriteGate(boost::asio::any_io_executor executor, io::Stream& stream,
            std::size_t max_queued_bytes);
  ~WriteGate();
  WriteGate(const WriteGate&) = delete;
  WriteGate& operator=(const WriteGate&) = delete;

  // The handshake is done: from now on every write goes through the gate. Handlers the gate
  // has in flight hold `owner` (which holds the gate). `on_failure` runs on the loop
  // when writing a text frame fails, once; the gate is shut by then. The mask keys are drawn
  // from a generator seeded with `seed`.
  void open(std::weak_ptr<void> owner, std::function<void(const error_code&)> on_failure,
            const std::array<std::uint32_t, 8>& seed);
  // Whether open() (or shut()) has been called: before, the stream's writes (the handshake)
  // go to the socket directly.
  bool opened() const;

  // Masks `payload` and puts it out as one text frame, or queues what the socket does not
  // take. Throws peer::NotConnected when the gate is not open, a close frame has gone through it,
  // or the socket fails the write (the gate shuts, and on_failure follows),
  // and std::runtime_error("QuellBox send queue is full") when the payload would take the
  // backlog past its limit (a payload larger than the limit never fits). Returns the frame's
  // number on this gate: 1 for the first.
  std::uint64_t send_text(std::string payload);

  // Beast's writes after the handshake: `bytes` is one whole frame. `done` runs, through the
  // socket's executor, once the frame is on the socket (with its size) or the gate has shut.
  // A close frame ends the text frames.
  void write(std::string bytes, WriteHandler done);

  // No write touches the socket once this returns; Beast's writes still waiting fail with
  // operation_aborted. Safe to repeat.
  void shut();

  // Text bytes waiting in the backlog.
  std::size_t queued_bytes() const;
  // Text frames wholly on the socket: frames 1 to this one went out, in order.
  std::uint64_t texts_written() const;

 private:
  enum class State { handshake, open, closing, shut };
  // One frame, or what is left of it, waiting for the socket.
  struct Entry {
    std::string head;  // a text frame's header; empty for Beast's frames
    std::string body;
    std::size_t written = 0;  // of head, then body
    std::size_t counted = 0;  // its bytes in queued_bytes_: the unwritten part of its payload
    WriteHandler done;        // Beast's frames only
    std::size_t size() const { return head.size() + body.size(); }
  };

  // Under mutex_.
  void queue(Entry entry);
  void fail(const error_code& ec);
  void abort_waiting(const error_code& ec, bool front_in_flight);
  void complete(WriteHandler done, const error_code& ec, std::size_t size);
  // Link thread.
  void write_backlog();
  void on_written(const error_code& ec, std::size_t written);

  const boost::asio::any_io_executor executor_;
  io::Stream& stream_;
  const std::size_t max_queued_bytes_;

  mutable std::mutex mutex_;
  State state_ = State::handshake;
  // Not empty exactly while the loop owns the socket's writes: its write is in
  // flight, or posted to start. Senders write directly only while it is empty.
  std::deque<Entry> backlog_;
  std::size_t queued_bytes_ = 0;
  std::uint64_t texts_sent_ = 0;     // accepted by send_text
  std::uint64_t texts_written_ = 0;  // of those, wholly on the socket
  std::unique_ptr<MaskKeys> keys_;
  std::weak_ptr<void> owner_;
  std::function<void(const error_code&)> on_failure_;  // link thread only
};

}  // namespace net
