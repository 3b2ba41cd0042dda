// Everything runs on the loop the link is given, which is therefore the strand of every
// connection: senders write their frames themselves through the open connection's WriteGate
// (write_gate.hpp), on the same thread as Beast's reads and its own writes.
//
// Lifetimes: the WebSocketLink owns its Impl. A Connection is held by the Impl and by each
// handler it has in flight (shared_from_this), so it lives until the last of them has run or
// has gone with the io_context; it refers to the Impl only until it has ended, and an ended
// connection's handlers return at their first check of its state.
#include "net/ws_link.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "io/machine.hpp"
#include "net/gated_stream.hpp"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

// How long a close() on an open connection waits for QuellBox to answer the close frame: its
// share of the ending.
constexpr auto CLOSE_GRACE = limits::QB_CLOSE_GRACE;
constexpr std::size_t KEPT_READ_BUFFER = limits::QB_KEPT_READ_BUFFER_BYTES;
// Close status reported when the connection ended without a close frame.
constexpr int ABNORMAL_CLOSURE = 1006;

std::string host_header(const peer::Endpoint& endpoint) {
  const bool ipv6_literal = endpoint.host.find(':') != std::string::npos;
  std::string host = ipv6_literal ? "[" + endpoint.host + "]" : endpoint.host;
  return host + ":" + std::to_string(endpoint.port);
}

std::string retry_text(std::chrono::steady_clock::duration interval) {
  if (interval == interval.zero()) return "trying again at once";
  return fmt::format("trying again every {:g} s", std::chrono::duration<double>(interval).count());
}

}  // namespace

std::string address(const peer::Endpoint& endpoint) {
  return "ws://" + host_header(endpoint) + endpoint.path;
}

struct WebSocketLink::Impl {
  class Connection;

  Impl(asio::io_context& loop_, peer::Endpoint endpoint_, LinkCallbacks callbacks_,
       std::shared_ptr<spdlog::logger> log_, LinkLimits limits_, io::Machine& machine_)
      : loop(loop_),
        endpoint(std::move(endpoint_)),
        url(address(endpoint)),
        callbacks(std::move(callbacks_)),
        log(log_ ? std::move(log_) : std::make_shared<spdlog::logger>("quellbox-link")),
        limits(limits_),
        machine(machine_),
        timers(machine_.timers()),
        wait_timer_(timers.timer()) {}
  ~Impl();

  void start();
  void interval_changed();
  void try_at_once();
  std::uint64_t send(std::string text);
  void close(std::function<void()> closed);

  // Called by the connection in progress.
  void attempt_failed(const error_code& ec);
  void opened(const std::shared_ptr<Connection>& connection);
  void message(std::string_view text) { deliver(callbacks.on_message, text); }
  void ended(const Connection& connection, int code, std::string_view reason);
  // The closing handshake the plugin asked for is over.
  void close_done();

  asio::io_context& loop;
  const peer::Endpoint endpoint;
  const std::string url;
  const LinkCallbacks callbacks;
  const std::shared_ptr<spdlog::logger> log;
  const LinkLimits limits;
  io::Machine& machine;
  io::Timers& timers;

  bool started = false;
  bool closing = false;
  std::uint64_t next_ticket = 1;
  std::uint64_t unwritten_from = 0;  // of the connection that ended last
  std::shared_ptr<Connection> open;  // where send() puts its frames

 private:
  void start_attempt();
  void wait_then_retry();
  void arm_wait();
  std::chrono::steady_clock::duration reconnect_interval();

  template <class Callback, class... Args>
  void deliver(const Callback& callback, Args&&... args) noexcept;

  std::unique_ptr<io::Timer> wait_timer_;
  std::optional<io::Timer::Clock::time_point> wait_started_;  // while waiting
  std::shared_ptr<Connection> current_;  // the attempt, connection or ended connection
  bool reported_unreachable_ = false;    // since the last open connection
  bool closed_ = false;                  // closing, and its handshake is over
  std::vector<std::function<void()>> on_closed_;
};

// One attempt and, if the handshake succeeds, the connection it opens. Never reused.
class WebSocketLink::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(Impl& link)
      : link_(link),
        connector_(link.machine.connector()),
        deadline_(link.timers.timer()),
        grace_(link.timers.timer()) {}

  void start();
  // While the connection is the link's open one: the frame's number on this connection.
  std::uint64_t send(std::string text);
  std::size_t queued_bytes() { return gate().queued_bytes(); }

  std::uint64_t first_ticket = 0;  // the link's ticket of this connection's first frame
  // The plugin closes the link. Returns true when a closing handshake has begun; the link's
  // close_done() follows when it ends.
  bool shutdown();
  // The link goes without a closing handshake: from here on nothing refers to it.
  void abort();

 private:
  enum class State { connecting, open, closing, ended };

  void fail_attempt(error_code ec);
  void abandon_attempt();
  void on_connect(const error_code& ec, std::unique_ptr<io::Stream> stream);
  void on_handshake(const error_code& ec);
  void read();
  void on_read(const error_code& ec);
  void write_failed(const error_code& ec);
  void end(error_code ec);
  void send_close();
  void finish_close();
  WriteGate& gate() { return ws_->next_layer().gate(); }
  // The connector goes with its attempt; senders stop touching the stream before it closes.
  void drop_socket() {
    connector_.reset();
    deadline_->cancel();
    if (ws_) ws_->next_layer().drop();
  }

  Impl& link_;
  std::unique_ptr<io::Connector> connector_;          // while connecting
  std::unique_ptr<io::Timer> deadline_;               // the attempt's: connect and handshake
  std::optional<websocket::stream<GatedStream>> ws_;  // once connected
  std::unique_ptr<io::Timer> grace_;                  // the plugin's closing handshake
  beast::flat_buffer buffer_;
  error_code write_error_;
  State state_ = State::connecting;
};

// ---- Connection ----------------------------------------------------------------------------

void WebSocketLink::Impl::Connection::start() {
  // One clock bounds the whole attempt, the connect and the handshake.
  const std::weak_ptr<Connection> weak = weak_from_this();
  deadline_->wait_until(link_.timers.now() + link_.limits.attempt_timeout, [weak] {
    if (const auto self = weak.lock()) self->fail_attempt(asio::error::timed_out);
  });
  connector_->connect(
      link_.endpoint,
      [self = shared_from_this()](const error_code& ec, std::unique_ptr<io::Stream> stream) {
        self->on_connect(ec, std::move(stream));
      });
}

void WebSocketLink::Impl::Connection::fail_attempt(error_code ec) {
  if (state_ != State::connecting) return;
  abandon_attempt();
  link_.attempt_failed(ec);
}

// The one way out of an attempt, failed or closed by the plugin: the connect is abandoned, and
// the handshake in progress ends with operation_aborted, which its handler ignores.
void WebSocketLink::Impl::Connection::abandon_attempt() {
  state_ = State::ended;
  drop_socket();
}

void WebSocketLink::Impl::Connection::on_connect(const error_code& ec,
                                                 std::unique_ptr<io::Stream> stream) {
  if (state_ != State::connecting) return;
  connector_.reset();
  if (ec) return fail_attempt(ec);
  ws_.emplace(link_.loop.get_executor(), std::move(stream), link_.limits.max_queued_bytes,
              link_.timers, link_.limits.attempt_timeout);
  ws_->read_message_max(link_.limits.max_message_bytes);
  // No timeouts of Beast's (they run on the steady clock alone): the attempt's deadline
  // bounds the handshake, the teardown's limit the closing handshakes Beast runs itself (after
  // a protocol error), the grace the plugin's own; no idle timeout, so no keep-alive pings.
  ws_->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                  websocket::stream_base::none(), false});
  ws_->async_handshake(host_header(link_.endpoint), link_.endpoint.path,
                       [self = shared_from_this()](const error_code& e) { self->on_handshake(e); });
}

void WebSocketLink::Impl::Connection::on_handshake(const error_code& ec) {
  if (state_ != State::connecting) return;
  if (ec) return fail_attempt(ec);
  deadline_->cancel();
  const std::weak_ptr<Connection> self = shared_from_this();
  gate().open(
      self, [this](const error_code& e) { write_failed(e); }, link_.machine.entropy());
  state_ = State::open;
  link_.opened(shared_from_this());
  read();
}

void WebSocketLink::Impl::Connection::read() {
  ws_->async_read(buffer_, [self = shared_from_this()](const error_code& ec, std::size_t) {
    self->on_read(ec);
  });
}

void WebSocketLink::Impl::Connection::on_read(const error_code& ec) {
  if (state_ == State::ended) return;
  if (state_ == State::closing) {
    // Whatever arrives after the plugin's close is dropped; the read ends with the handshake.
    if (ec) return finish_close();
    buffer_.clear();
    return read();
  }
  if (ec) return end(ec);

  const auto data = buffer_.cdata();
  if (ws_->got_text()) {
    link_.message(std::string_view(static_cast<const char*>(data.data()), data.size()));
  } else {
    link_.log->debug("QuellBox sent a binary frame of {} bytes: ignored", data.size());
  }
  buffer_.clear();
  if (buffer_.capacity() > KEPT_READ_BUFFER) buffer_.shrink_to_fit();
  if (state_ == State::open) read();
}

std::uint64_t WebSocketLink::Impl::Connection::send(std::string text) {
  link_.log->trace("QuellBox websocket writing {} bytes", text.size());
  return gate().send_text(std::move(text));
}

// A text frame did not get onto the socket.
void WebSocketLink::Impl::Connection::write_failed(const error_code& ec) {
  if (state_ == State::ended) return;
  if (state_ == State::closing) return finish_close();
  // The pending read fails once the socket is gone and ends the connection from there.
  write_error_ = ec;
  drop_socket();
}

void WebSocketLink::Impl::Connection::end(error_code ec) {
  state_ = State::ended;
  if (write_error_) ec = write_error_;
  int code = ABNORMAL_CLOSURE;
  std::string reason;
  if (ec == websocket::error::closed) {
    code = ws_->reason().code;
    reason.assign(ws_->reason().reason.data(), ws_->reason().reason.size());
    link_.log->debug("QuellBox closed the connection: {} {}", code, reason);
  } else {
    reason = ec.message();
    if (ec == websocket::error::message_too_big) {
      link_.log->warn("QuellBox sent a message over {} bytes: connection dropped",
                      link_.limits.max_message_bytes);
    } else if (ec == asio::error::eof || ec == asio::error::connection_reset ||
               ec == asio::error::operation_aborted) {
      link_.log->debug("QuellBox connection lost: {}", reason);
    } else {
      link_.log->warn("QuellBox connection failed: {}", reason);
    }
  }
  link_.unwritten_from = first_ticket + gate().texts_written();
  drop_socket();
  link_.ended(*this, code, reason);
}

bool WebSocketLink::Impl::Connection::shutdown() {
  switch (state_) {
    case State::connecting:
      abandon_attempt();
      return false;
    case State::open:
      state_ = State::closing;
      grace_->wait_until(link_.timers.now() + CLOSE_GRACE, [self = weak_from_this()] {
        if (const auto connection = self.lock()) connection->finish_close();
      });
      // Frames sent before the close go out before the close frame, within the grace: the
      // plugin's last command (push-to-talk's mute at shutdown) must not be lost. The gate
      // queues the close frame behind them.
      send_close();
      return true;
    case State::closing:
    case State::ended:
      break;
  }
  return false;
}

void WebSocketLink::Impl::Connection::send_close() {
  ws_->async_close(websocket::close_code::normal,
                   [self = shared_from_this()](const error_code& ec) {
                     // On success the pending read sees the peer's answer.
                     if (ec) self->finish_close();
                   });
}

void WebSocketLink::Impl::Connection::finish_close() {
  if (state_ != State::closing) return;
  state_ = State::ended;
  grace_->cancel();
  drop_socket();
  link_.close_done();
}

void WebSocketLink::Impl::Connection::abort() {
  if (state_ == State::ended) return;
  state_ = State::ended;
  grace_->cancel();
  drop_socket();
}

// ---- Impl ----------------------------------------------------------------------------------

template <class Callback, class... Args>
void WebSocketLink::Impl::deliver(const Callback& callback, Args&&... args) noexcept {
  if (!callback) return;
  try {
    callback(std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    log->error("QuellBox websocket callback failed: {}", e.what());
  } catch (...) {
    log->error("QuellBox websocket callback failed: {}", "unknown exception");
  }
}

WebSocketLink::Impl::~Impl() {
  if (current_) current_->abort();
}

void WebSocketLink::Impl::start() {
  if (started || closing) return;
  started = true;
  start_attempt();
}

void WebSocketLink::Impl::start_attempt() {
  current_ = std::make_shared<Connection>(*this);
  current_->start();
}

// One warning for a run of failed attempts, however long (none when a lost connection already
// warned), and one line when it ends.
void WebSocketLink::Impl::attempt_failed(const error_code& ec) {
  log->debug("QuellBox connection attempt failed: {}", ec.message());
  if (!reported_unreachable_) {
    reported_unreachable_ = true;
    log->warn("QuellBox is not reachable at {} ({}); {}", url, ec.message(),
              retry_text(reconnect_interval()));
  }
  deliver(callbacks.on_attempt_failed, ec.message());
  wait_then_retry();
}

void WebSocketLink::Impl::opened(const std::shared_ptr<Connection>& connection) {
  open = connection;
  connection->first_ticket = next_ticket;
  if (reported_unreachable_) {
    reported_unreachable_ = false;
    log->info("QuellBox reachable again at {}", url);
  }
  deliver(callbacks.on_open);
}

void WebSocketLink::Impl::ended(const Connection& connection, int code, std::string_view reason) {
  if (open.get() == &connection) open.reset();
  if (closing) return;
  // Counts as the start of a time out of reach: the attempts that follow fail quietly, and the
  // next open says that QuellBox is back.
  reported_unreachable_ = true;
  log->warn("QuellBox connection to {} lost; {}", url, retry_text(reconnect_interval()));
  deliver(callbacks.on_close, code, reason);
  wait_then_retry();
}

// A callback may have closed the link meanwhile.
void WebSocketLink::Impl::wait_then_retry() {
  if (closing) return;
  wait_started_ = timers.now();
  arm_wait();
}

// Also again during the wait, for a new interval: the timer's new end replaces the old.
void WebSocketLink::Impl::arm_wait() {
  wait_timer_->wait_until(*wait_started_ + reconnect_interval(), [this] {
    wait_started_.reset();
    start_attempt();
  });
}

void WebSocketLink::Impl::interval_changed() {
  if (closing || !wait_started_) return;
  arm_wait();
}

// Ends the wait in progress: the attempt starts now, and a failure waits the interval again.
void WebSocketLink::Impl::try_at_once() {
  if (closing) return;
  if (!wait_started_) {
    log->debug("Not trying QuellBox again now: {}",
               open ? "connected already" : "an attempt is in progress");
    return;
  }
  log->debug("Trying QuellBox again now");
  wait_timer_->cancel();
  wait_started_.reset();
  start_attempt();
}

std::chrono::steady_clock::duration WebSocketLink::Impl::reconnect_interval() {
  if (!callbacks.reconnect_interval) return std::chrono::steady_clock::duration::zero();
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      callbacks.reconnect_interval());
}

// The frame goes out now, in the order of the calls: on_open's identify before any press that
// on_open's announcement made possible.
std::uint64_t WebSocketLink::Impl::send(std::string text) {
  if (!open) throw peer::NotConnected(NOT_CONNECTED);
  // A write that fails is reported through the loop, after this call: `open` stays meanwhile.
  const std::uint64_t ticket = open->first_ticket + open->send(std::move(text)) - 1;
  next_ticket = ticket + 1;
  return ticket;
}

void WebSocketLink::Impl::close(std::function<void()> closed) {
  if (closed) on_closed_.push_back(std::move(closed));
  if (closing) {
    if (closed_) close_done();
    return;
  }
  closing = true;
  open.reset();
  wait_timer_->cancel();
  wait_started_.reset();
  if (current_ && current_->shutdown()) return;
  close_done();
}

// Posted: the owner's callback never runs inside its own close().
void WebSocketLink::Impl::close_done() {
  closed_ = true;
  for (auto& closed : std::exchange(on_closed_, {}))
    asio::post(loop, std::move(closed));
}

// ---- WebSocketLink -------------------------------------------------------------------------

WebSocketLink::WebSocketLink(asio::io_context& loop, peer::Endpoint endpoint,
                             LinkCallbacks callbacks, std::shared_ptr<spdlog::logger> log,
                             LinkLimits limits, io::Machine& machine)
    : impl_(std::make_unique<Impl>(loop, std::move(endpoint), std::move(callbacks), std::move(log),
                                   limits, machine)) {}

WebSocketLink::~WebSocketLink() = default;

void WebSocketLink::start() {
  impl_->start();
}

void WebSocketLink::reconnect_interval_changed() {
  impl_->interval_changed();
}

void WebSocketLink::retry_now() {
  impl_->try_at_once();
}

std::uint64_t WebSocketLink::send(std::string text) {
  return impl_->send(std::move(text));
}

bool WebSocketLink::connected() const noexcept {
  return impl_->open != nullptr;
}

std::uint64_t WebSocketLink::unwritten_from() const noexcept {
  return impl_->unwritten_from;
}

std::size_t WebSocketLink::queued_bytes() const noexcept {
  return impl_->open ? impl_->open->queued_bytes() : 0;
}

void WebSocketLink::close(std::function<void()> closed) {
  impl_->close(std::move(closed));
}

}  // namespace net
