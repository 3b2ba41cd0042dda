#include "host/tp_connection.hpp"

#include <chrono>
#include <utility>

#include <spdlog/spdlog.h>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "host/socket_close.hpp"
#include "host/tp_protocol.hpp"
#include "host/worker_pool.hpp"

namespace host {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// How long a disconnect waits for queued messages to reach the socket. Touch Portal kills the
// plugin about half a second after closePlugin, and the rest of the shutdown needs time too.
constexpr auto FLUSH_DEADLINE = std::chrono::milliseconds(100);

// While the handlers' backlog is full, reading stops once this much is held unparsed. Below
// it a peer that goes away is seen at once. Past it, a close (closePlugin, or the end of the
// stream) is seen once the lines sent before it are handed over: what Touch Portal sends
// ahead of a close is handled first whatever the bound, and the bound keeps the plugin's share
// of it small, these bytes (about 600 presses) and TPClient::BACKLOG_HIGH events, which the
// handlers go through in milliseconds, well within the half second Touch Portal gives a
// plugin after closePlugin. It keeps a flood's memory small too: the buffer stays under twice
// this (one read more), where holding a line cap's worth (4 MiB) grew it that far by doubling.
constexpr std::size_t MAX_HELD_BYTES = 64 * 1024;

}  // namespace

TPConnection::TPConnection(asio::io_context& io, TPConnectionClient client)
    : io_(io),
      client_(std::move(client)),
      socket_(io),
      connector_(io, socket_),
      flush_timer_(io),
      on_line_([this](std::string_view line) { return take_line(line); }),
      framer_(protocol::MAX_LINE_BYTES, MAX_HELD_BYTES) {}

void TPConnection::start() {
  client_.log.debug("Connecting to Touch Portal at {}:{}", client_.endpoint.host,
                    client_.endpoint.port);
  connector_.start(client_.endpoint, [this](const std::string& error) { on_connected(error); });
}

void TPConnection::on_connected(const std::string& error) {
  if (state_ != State::connecting) return;
  if (!error.empty()) return fail(error);
  state_ = State::open;
  error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);

  const std::string pair = protocol::pair(client_.plugin_id);
  {
    std::lock_guard lock(mutex_);
    // A disconnect() during the connect has already turned sending off; its close is queued.
    accepting_ = !close_requested_;
    outbox_.queue(pair + '\n');  // nothing else is queued yet: the write is ours to start
  }
  client_.log.debug("Sent to Touch Portal: {}", pair);
  write_next();
  read_next();
}

// --- Writing: one async_write at a time; what callers queue meanwhile goes out next. ---

void TPConnection::send(const std::vector<Outgoing>& messages) {
  std::vector<const Outgoing*> sent;
  {
    std::lock_guard lock(mutex_);
    if (!accepting_) throw NotConnected();
    // Within one call, a key's value is the one last taken into `sent`.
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
    if (outbox_.queue(bytes)) asio::post(io_, [this] { write_next(); });
    for (const Outgoing* m : sent)
      if (m->update) sent_values_.remember(*m->update);
  }
  if (client_.log.should_log(spdlog::level::debug)) {
    for (const Outgoing* m : sent)
      client_.log.debug("Sent to Touch Portal: {}", m->line);
  }
}

void TPConnection::write_next() {
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::closed || !outbox_.take(in_flight_)) return;
  }
  asio::async_write(socket_, asio::buffer(in_flight_),
                    [this](const error_code& ec, std::size_t) { on_written(ec); });
}

void TPConnection::on_written(const error_code& ec) {
  if (state_ == State::closed) return;
  if (ec) return lost(ec);
  bool more = false;
  {
    std::lock_guard lock(mutex_);
    more = outbox_.written(in_flight_);
  }
  if (more) {
    write_next();
  } else if (state_ == State::closing) {
    finish();
  }
}

// --- Reading: every complete line to the client, held while its handlers' backlog is full. ---

void TPConnection::read_next() {
  if (reading_ || state_ == State::closed) return;
  if (state_ == State::open && !framer_.wants_more()) return;
  reading_ = true;
  socket_.async_read_some(asio::buffer(chunk_),
                          [this](const error_code& ec, std::size_t n) { on_read(ec, n); });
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

void TPConnection::resume() {
  asio::post(io_, [this] { read_held_lines(); });
}

void TPConnection::read_held_lines() {
  // A newer backlog (of a later connection's lines) brings its own call.
  if (state_ != State::open || !framer_.paused() || client_.pool.backlogged()) return;
  client_.log.debug("Reading from Touch Portal again");
  framed(framer_.resume(on_line_));
  if (state_ == State::open) read_next();
}

bool TPConnection::take_line(std::string_view line) {
  const bool more = client_.on_line(line);
  if (!more) {
    client_.log.debug("{} events wait for a worker thread; reading from Touch Portal paused",
                      client_.pool.pending());
  }
  return more;
}

void TPConnection::framed(LineFramer::Outcome outcome) {
  if (outcome == LineFramer::Outcome::too_long) {
    return fail("Touch Portal sent a line longer than " + std::to_string(protocol::MAX_LINE_BYTES) +
                " bytes");
  }
  unparsed_bytes_.store(framer_.unparsed_bytes(), std::memory_order_relaxed);
  reads_on_.store(framer_.wants_more(), std::memory_order_release);
}

// --- The end. ---

void TPConnection::interrupt(int signal) {
  if (state_ == State::closed) return;
  end_ = End::interrupted;
  signal_ = signal;
  begin_close();
}

void TPConnection::close() noexcept {
  std::lock_guard lock(mutex_);
  accepting_ = false;
  if (close_requested_) return;
  try {
    asio::post(io_, [this] { begin_close(); });
    close_requested_ = true;
  } catch (...) {
    // Out of memory: the next disconnect() tries again.
  }
}

// disconnect() or a signal: flush what is queued, within the deadline, then close.
void TPConnection::begin_close() {
  if (state_ == State::connecting) return finish();
  if (state_ != State::open) return;
  state_ = State::closing;
  bool busy = false;
  {
    std::lock_guard lock(mutex_);
    accepting_ = false;
    close_requested_ = true;
    busy = outbox_.writing();
  }
  if (!busy) return finish();
  flush_timer_.expires_after(FLUSH_DEADLINE);
  flush_timer_.async_wait([this](const error_code& ec) {
    if (!ec) finish();
  });
}

// End of stream is Touch Portal going away, a normal end; so is any loss while we close.
void TPConnection::lost(const error_code& ec) {
  if (ec == asio::error::eof || state_ == State::closing) return finish();
  fail("Touch Portal connection failed: " + ec.message());
}

void TPConnection::fail(std::string error) {
  if (state_ == State::closed) return;
  end_ = End::failed;
  error_ = std::move(error);
  finish();
}

void TPConnection::finish() {
  if (state_ == State::closed) return;
  state_ = State::closed;
  {
    std::lock_guard lock(mutex_);
    accepting_ = false;
    close_requested_ = true;
  }
  connector_.cancel();
  flush_timer_.cancel();
  if (framer_.paused()) {
    client_.log.info("The connection ended with {} received messages not yet handled",
                     framer_.held_lines());
  }
  close_gracefully(socket_, asio::buffer(chunk_));
  // Handlers still queued (aborted operations, late posts) are dropped with the io_context.
  io_.stop();
}

}  // namespace host
