#include "host/tp_connection.hpp"

#include <chrono>
#include <utility>

#include <spdlog/spdlog.h>

#include "host/tp_protocol.hpp"
#include "tables/limits.hpp"

namespace host {

namespace asio = boost::asio;
using io::error_code;

namespace {

// How long a disconnect waits for queued messages to reach the socket: its share of the ending.
constexpr auto FLUSH_DEADLINE = limits::TP_FLUSH_DEADLINE;

// The lines of one read are handled before the next read begins, so a flood waits in TCP, and
// the framer holds one read and the start of an unfinished line (up to the line cap).
constexpr std::size_t MAX_HELD_BYTES = limits::TP_MAX_HELD_BYTES;

}  // namespace

TPConnection::TPConnection(io::Machine& machine, TPConnectionClient client)
    : client_(std::move(client)),
      log_(*client_.log),
      machine_(machine),
      connector_(machine),
      flush_timer_(machine.timers().timer()),
      on_line_([this](std::string_view line) { return take_line(line); }),
      framer_(protocol::MAX_LINE_BYTES, MAX_HELD_BYTES) {}

void TPConnection::start() {
  log_.debug("Connecting to Touch Portal at {}:{}", client_.endpoint.host, client_.endpoint.port);
  // The connector's handlers hold the connection; `done` is called from them.
  connector_.start(client_.endpoint, shared_from_this(),
                   [this](const std::string& error, std::unique_ptr<io::Stream> stream) {
                     on_connected(error, std::move(stream));
                   });
}

void TPConnection::on_connected(const std::string& error, std::unique_ptr<io::Stream> stream) {
  if (state_ != State::connecting) return;
  if (!error.empty()) return fail(error);
  state_ = State::open;
  stream_ = std::move(stream);

  const std::string pair = protocol::pair(client_.plugin_id);
  outbox_.queue(pair + '\n');  // nothing else is queued yet: the write is ours to start
  log_.debug("Sent to Touch Portal: {}", pair);
  write_next();
  read_next();
}

// --- Writing: one async_write at a time; what callers queue meanwhile goes out next. ---

void TPConnection::send(const std::vector<Outgoing>& messages) {
  if (state_ != State::open) throw peer::NotConnected(NOT_CONNECTED);
  // Within one call, a key's value is the one last taken into `sent`.
  std::vector<const Outgoing*> sent;
  const auto changes = [&](const SentValues::Update& update) {
    for (auto m = sent.rbegin(); m != sent.rend(); ++m) {
      const auto& taken = (*m)->update;
      if (taken && taken->kind == update.kind && taken->key == update.key) {
        return taken->value != update.value;
      }
    }
    return sent_values_.changes(update);
  };
  std::string bytes;
  for (const Outgoing& m : messages) {
    if (m.update && !changes(*m.update)) continue;
    sent.push_back(&m);
    bytes += m.line;
    bytes += '\n';
  }
  if (bytes.empty()) return;
  // Written from this call: the caller is on the loop, and the write starts at once.
  if (outbox_.queue(bytes)) write_next();
  unsent_bytes_.store(outbox_.pending_bytes(), std::memory_order_relaxed);
  for (const Outgoing* m : sent)
    if (m->update) sent_values_.remember(*m->update);
  if (log_.should_log(spdlog::level::debug)) {
    for (const Outgoing* m : sent)
      log_.debug("Sent to Touch Portal: {}", m->line);
  }
}

void TPConnection::write_next() {
  if (state_ == State::closed || !outbox_.take(in_flight_)) return;
  in_flight_written_ = 0;
  write_rest();
}

void TPConnection::write_rest() {
  stream_->async_write_some({asio::buffer(in_flight_) + in_flight_written_, asio::const_buffer()},
                            [self = shared_from_this()](const error_code& ec, std::size_t n) {
                              self->on_written(ec, n);
                            });
}

void TPConnection::on_written(const error_code& ec, std::size_t n) {
  if (state_ == State::closed) return;
  if (ec) return lost(ec);
  in_flight_written_ += n;
  if (in_flight_written_ < in_flight_.size()) return write_rest();
  const bool more = outbox_.written(in_flight_);
  unsent_bytes_.store(outbox_.pending_bytes(), std::memory_order_relaxed);
  if (more) {
    write_next();
  } else if (state_ == State::closing) {
    finish();
  }
}

// --- Reading: every complete line to the client as soon as its read is in. ---

void TPConnection::read_next() {
  if (reading_ || state_ == State::closed) return;
  if (state_ == State::open && !framer_.wants_more()) return;
  reading_ = true;
  stream_->async_read_some(
      asio::buffer(chunk_),
      [self = shared_from_this()](const error_code& ec, std::size_t n) { self->on_read(ec, n); });
}

void TPConnection::on_read(const error_code& ec, std::size_t n) {
  reading_ = false;
  if (state_ == State::closed) return;
  if (ec) return lost(ec);
  // While closing, only the end of the stream matters; what arrives is not delivered.
  if (state_ == State::open) {
    framed(framer_.feed(std::string_view(chunk_.data(), n), on_line_));
    if (state_ != State::open) return;
  }
  read_next();
}

// A handler that closed the connection (closePlugin's) ends the hand-over: the lines behind it
// stay in the framer, and the close is not kept waiting by them.
bool TPConnection::take_line(std::string_view line) {
  if (state_ != State::open) return false;
  // This line and the ones behind it, while its handler runs.
  unparsed_bytes_.store(framer_.unparsed_bytes(), std::memory_order_relaxed);
  handling_ = true;
  client_.on_line(line);
  handling_ = false;
  return state_ == State::open;
}

void TPConnection::framed(LineFramer::Outcome outcome) {
  if (outcome == LineFramer::Outcome::too_long) {
    return fail("Touch Portal sent a line longer than " + std::to_string(protocol::MAX_LINE_BYTES) +
                " bytes");
  }
  unparsed_bytes_.store(framer_.unparsed_bytes(), std::memory_order_relaxed);
}

// --- The end. ---

void TPConnection::interrupt(int signal) {
  if (state_ == State::closed) return;
  ending_.end = TPEnding::End::interrupted;
  ending_.signal = signal;
  begin_close();
}

void TPConnection::close() noexcept {
  begin_close();
}

// disconnect() or a signal: flush what is queued, within the deadline, then close.
void TPConnection::begin_close() {
  if (state_ == State::connecting) return finish();
  if (state_ != State::open) return;
  state_ = State::closing;
  if (!outbox_.writing()) return finish();
  flush_timer_->wait_until(machine_.timers().now() + FLUSH_DEADLINE,
                           [self = shared_from_this()] { self->finish(); });
}

// End of stream is Touch Portal going away, a normal end; so is any loss while we close.
void TPConnection::lost(const error_code& ec) {
  if (ec == asio::error::eof || state_ == State::closing) return finish();
  fail("Touch Portal connection failed: " + ec.message());
}

void TPConnection::fail(std::string error) {
  if (state_ == State::closed) return;
  ending_.end = TPEnding::End::failed;
  ending_.error = std::move(error);
  finish();
}

void TPConnection::finish() {
  if (state_ == State::closed) return;
  state_ = State::closed;
  connector_.cancel();
  flush_timer_->cancel();
  // The framer counts the line being handled, if the close came from its handler.
  const std::size_t unhandled = framer_.held_lines() - (handling_ ? 1 : 0);
  if (unhandled > 0) {
    log_.info("The connection ended with {} received messages not yet handled", unhandled);
  }
  if (stream_) stream_->close_gracefully();
  // The operations still in progress end as aborted, each holding the connection until then.
  client_.on_end(ending_);
}

}  // namespace host
