// One connection to Touch Portal, from connecting to the closed socket: pairing, reading lines
// and handing each to the client at once, writing what the client queues, flushing and closing.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/fwd.h>

#include "host/line_framer.hpp"
#include "host/outbox.hpp"
#include "host/sent_values.hpp"
#include "host/tp_common.hpp"
#include "host/tp_connector.hpp"
#include "io/machine.hpp"
#include "tables/limits.hpp"

namespace host {

// A message for Touch Portal. The updates of a value Touch Portal keeps name it: they go out
// only when it differs from the value last sent on this pairing.
struct Outgoing {
  std::string line;  // without the newline
  std::optional<SentValues::Update> update;
};

// How a connection ended.
struct TPEnding {
  enum class End { closed, interrupted, failed };
  End end = End::closed;
  int signal = 0;     // that ended it, when interrupted
  std::string error;  // why, when failed
};

// What a connection uses of its client.
struct TPConnectionClient {
  std::string plugin_id;
  peer::Endpoint endpoint;
  std::shared_ptr<spdlog::logger> log;
  // Each received line, without its line ending, as soon as its read is in; it runs the line's
  // handler before the next line is looked at.
  std::function<void(std::string_view line)> on_line;
  // Once, when the socket is closed.
  std::function<void(const TPEnding& ending)> on_end;
};

// Thread: every call and every handler runs on the loop's thread (the io_context's), so
// nothing here is locked. The atomic byte count alone is read from any thread.
//
// Lifetime: the loop runs on after a connection ends, so every asynchronous handler holds the
// connection (shared_from_this), and the client holds it until it has ended.
class TPConnection : public std::enable_shared_from_this<TPConnection> {
 public:
  TPConnection(io::Machine& machine, TPConnectionClient client);

  // Connects and pairs; returns at once, the loop does the rest.
  void start();
  // A signal asks the program to stop: flush and close, ending as interrupted.
  void interrupt(int signal);
  // Closes at once, ending as failed with `error`.
  void fail(std::string error);

  // Queues the messages that change something, as one write, and logs each at debug. Throws
  // peer::NotConnected when the connection does not take them (not yet paired, or closing),
  // std::runtime_error, queueing none, when too much waits to be sent.
  void send(const std::vector<Outgoing>& messages);
  // Begins the close: flush what is queued within the deadline, then close the socket. At
  // once the connection takes no more messages and hands over no more lines. Safe to repeat.
  void close() noexcept;

  // Bytes received and not yet handed over (the start of an unfinished line, or the lines
  // left behind by a close). Read from any thread.
  std::size_t unparsed_bytes() const { return unparsed_bytes_.load(std::memory_order_relaxed); }
  // Bytes accepted for sending and not yet taken by the stream. Read from any thread.
  std::size_t unsent_bytes() const { return unsent_bytes_.load(std::memory_order_relaxed); }

 private:
  enum class State { connecting, open, closing, closed };

  void on_connected(const std::string& error, std::unique_ptr<io::Stream> stream);

  void write_next();
  void write_rest();
  void on_written(const io::error_code& ec, std::size_t n);

  void read_next();
  void on_read(const io::error_code& ec, std::size_t n);
  bool take_line(std::string_view line);
  void framed(LineFramer::Outcome outcome);

  void begin_close();
  void lost(const io::error_code& ec);
  void finish();

  const TPConnectionClient client_;
  spdlog::logger& log_;
  io::Machine& machine_;
  std::unique_ptr<io::Stream> stream_;  // once connected
  TPConnector connector_;
  std::unique_ptr<io::Timer> flush_timer_;
  const LineFramer::OnLine on_line_;

  State state_ = State::connecting;
  TPEnding ending_;
  std::array<char, limits::TP_READ_BYTES> chunk_{};  // one read
  LineFramer framer_;
  bool reading_ = false;   // an async_read_some is in progress
  bool handling_ = false;  // a line's handler is running
  std::string in_flight_;  // the bytes of the write in progress
  std::size_t in_flight_written_ = 0;
  Outbox outbox_;
  SentValues sent_values_;
  std::atomic<std::size_t> unparsed_bytes_{0};  // the framer's, for TPClient::backlog()
  std::atomic<std::size_t> unsent_bytes_{0};    // the outbox's, for TPClient::backlog()
};

}  // namespace host
