// One connection to Touch Portal, from connecting to the closed socket: pairing, reading lines
// and handing them to the client, writing what the client queues, flushing and closing.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/fwd.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "host/line_framer.hpp"
#include "host/outbox.hpp"
#include "host/sent_values.hpp"
#include "host/tp_common.hpp"
#include "host/tp_connector.hpp"

namespace host {

class WorkerPool;

// What a connection uses of its client, which outlives it.
struct TPConnectionClient {
  const std::string& plugin_id;
  const Endpoint& endpoint;
  spdlog::logger& log;
  WorkerPool& pool;  // runs the handlers; its backlog pauses reading
  // Each received line, without its line ending; false when the handlers' backlog is full.
  std::function<bool(std::string_view line)> on_line;
};

// A message for Touch Portal. The updates of a value Touch Portal keeps name it: they go out
// only when it differs from the value last sent on this pairing.
struct Outgoing {
  std::string line;  // without the newline
  std::optional<SentValues::Update> update;
};

// Lifetime: every asynchronous handler here, in the pieces it owns, and in connect()'s signal
// wait, captures the connection (or the piece) as a raw pointer. The connection lives in
// connect()'s frame, next to the io_context it runs on; connect() runs that io_context on its
// own thread until finish() stops it, and the handlers still queued then are destroyed with
// it, unrun. So a handler that runs always finds the connection alive.
//
// Every handler runs on the io_context's thread, one at a time. send(), resume() and close()
// come from any thread; what they share with the io thread is guarded by the connection's own
// mutex, which it never holds while it calls out.
class TPConnection {
 public:
  enum class End { closed, interrupted, failed };

  TPConnection(boost::asio::io_context& io, TPConnectionClient client);

  // Connects and pairs; returns at once, the io_context does the rest.
  void start();
  // A signal asks the program to stop: flush and close, ending as interrupted.
  void interrupt(int signal);

  End end() const { return end_; }
  int signal() const { return signal_; }  // that ended it, when interrupted
  const std::string& error() const { return error_; }

  // --- Safe from any thread. ---

  // Queues the messages that change something, as one write, and logs each at debug. Throws
  // NotConnected when the connection does not take them (not yet paired, or closing),
  // std::runtime_error, queueing none, when too much waits to be sent.
  void send(const std::vector<Outgoing>& messages);
  // The handlers' backlog has drained; a paused connection reads on.
  void resume();
  // Begins the close: flush, then close the socket. Safe to repeat.
  void close() noexcept;
  // The framer's, for TPClient::backlog(): the bytes it holds unparsed, and whether it reads
  // on (false while paused with all it may hold). Once it has stopped, the bytes stay put.
  std::size_t unparsed_bytes() const { return unparsed_bytes_.load(std::memory_order_relaxed); }
  bool reads_on() const { return reads_on_.load(std::memory_order_acquire); }

 private:
  enum class State { connecting, open, closing, closed };

  void on_connected(const std::string& error);

  void write_next();
  void on_written(const boost::system::error_code& ec);

  void read_next();
  void on_read(const boost::system::error_code& ec, std::size_t n);
  void read_held_lines();
  bool take_line(std::string_view line);
  void framed(LineFramer::Outcome outcome);

  void begin_close();
  void lost(const boost::system::error_code& ec);
  void fail(std::string error);
  void finish();

  boost::asio::io_context& io_;
  const TPConnectionClient client_;
  boost::asio::ip::tcp::socket socket_;
  TPConnector connector_;
  boost::asio::steady_timer flush_timer_;
  const LineFramer::OnLine on_line_;

  // io thread only
  State state_ = State::connecting;
  End end_ = End::closed;
  int signal_ = 0;
  std::string error_;
  std::array<char, 64 * 1024> chunk_{};  // one read
  LineFramer framer_;
  bool reading_ = false;                        // an async_read_some is in progress
  std::string in_flight_;                       // the bytes of the async_write in progress
  std::atomic<std::size_t> unparsed_bytes_{0};  // the framer's, for TPClient::backlog()
  std::atomic<bool> reads_on_{true};            // stored after unparsed_bytes_

  std::mutex mutex_;              // guards the members below
  bool accepting_ = false;        // update calls may queue messages
  bool close_requested_ = false;  // begin_close() is queued or has run
  Outbox outbox_;
  SentValues sent_values_;
};

}  // namespace host
