// A connection between the plugin and a simulated peer, in memory and bounded: each direction
// holds at most `capacity` bytes, so a peer that stops reading stalls the plugin's writes as a
// full socket does (write_some reports would_block, an asynchronous write waits). The plugin's
// side is an io::Stream; the peer's side is driven directly by the simulated peer. Reads are
// cut as the run's choices say, and the simulator can hold back the plugin's reads.
//
// Threads: the simulator's one thread. Completions are posted to the loop, never run inside
// the call that began them.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "io/stream.hpp"

namespace sim {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum Side { plugin = 0, peer = 1 };
  // How many bytes the next read of the plugin's may take, at most, of `available`.
  using Cut = std::function<std::size_t(std::size_t available)>;
  // Every byte a side writes, as it goes onto the connection.
  using Tap = std::function<void(Side writer, std::string_view bytes)>;

  Connection(boost::asio::io_context& loop, std::size_t capacity, Cut cut, Tap tap);

  // The plugin's end. Call once.
  std::unique_ptr<io::Stream> plugin_end();
  // Runs once, when the plugin closes its end.
  std::function<void()> on_plugin_close;

  // The peer's side.
  // Takes what the plugin has written, all of it.
  std::string take();
  // Bytes from the peer to the plugin (the peer's own buffering is not bounded).
  void put(std::string_view bytes);
  // The peer closes: the plugin reads the end of the stream after what is waiting.
  void close_peer();
  // The peer resets the connection: the plugin's reads and writes fail at once.
  void reset_peer();
  // The plugin has closed its end.
  bool plugin_closed() const { return closed_[plugin]; }
  // The plugin has shut its send side or closed: nothing more will come from it.
  bool plugin_done_sending() const { return pipes_[peer].shut || closed_[plugin]; }
  bool peer_closed() const { return closed_[peer]; }

  // Bytes waiting for `reader`.
  std::size_t waiting(Side reader) const { return pipes_[reader].bytes.size(); }
  // The plugin's reads wait while held.
  void hold_plugin_reads(bool held);
  bool plugin_reads_held() const { return pipes_[plugin].held; }

 private:
  class End;
  // What `reader` reads.
  struct Pipe {
    std::deque<char> bytes;
    bool shut = false;   // the writer will send nothing more: end of stream after `bytes`
    bool reset = false;  // reads fail
    bool held = false;
    boost::asio::mutable_buffer into;
    io::Stream::Done on_read;
    io::WriteBuffers pending;  // the writer's asynchronous write
    io::Stream::Done on_write;
  };

  // The plugin's end's calls.
  void async_read(boost::asio::mutable_buffer into, io::Stream::Done done);
  void async_write(io::WriteBuffers bytes, io::Stream::Done done);
  std::size_t write_now(io::WriteBuffers bytes, io::error_code& ec);
  void shutdown_plugin_send();
  void close_plugin(bool gracefully);

  std::size_t append(Pipe& to, io::WriteBuffers bytes, std::size_t room);
  void complete(io::Stream::Done done, io::error_code ec, std::size_t n);
  // Completes what the state allows: reads that have bytes or an end, writes that have room.
  void pump();

  boost::asio::io_context& loop_;
  const std::size_t capacity_;
  const Cut cut_;
  const Tap tap_;
  Pipe pipes_[2];  // pipes_[s] is what side s reads
  bool closed_[2] = {false, false};
};

}  // namespace sim
