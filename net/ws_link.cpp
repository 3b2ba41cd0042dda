// One io_context per run(), driven by the run() thread alone: every handler and callback runs
// there, so that thread is the strand of every connection. Other threads reach it through
// close() and reconnect_interval_changed(), which post to it, and through send(), which writes
// its frame itself through the open connection's WriteGate (write_gate.hpp).
//
// Lifetimes: the WebSocketLink owns its Impl and outlives run(). A Connection is held by the
// Impl and by each handler it has in flight (shared_from_this), so it lives until the last of
// them has run or has gone with the io_context at the end of run(); it refers to the Impl,
// which outlives it.
#include "net/ws_link.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "net/gated_stream.hpp"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// How long a close() on an open connection waits for QuellBox to answer the close frame:
// Touch Portal kills the plugin soon after asking it to stop.
constexpr auto CLOSE_GRACE = std::chrono::milliseconds(100);
// A read buffer that grew past this for one large message is given back afterwards.
constexpr std::size_t KEPT_READ_BUFFER = 64 * 1024;
// Close status reported when the connection ended without a close frame.
constexpr int ABNORMAL_CLOSURE = 1006;

std::string host_header(const Endpoint& endpoint) {
  const bool ipv6_literal = endpoint.host.find(':') != std::string::npos;
  std::string host = ipv6_literal ? "[" + endpoint.host + "]" : endpoint.host;
  return host + ":" + std::to_string(endpoint.port);
}

// The addresses of `host` when it needs no lookup: an address is itself, and "localhost" is the
// loopback by definition (RFC 6761), tried as the system's resolver orders it, IPv6 first.
// Empty for any other name.
std::vector<asio::ip::address> without_lookup(const std::string& host) {
  if (host == "localhost")
    return {asio::ip::address_v6::loopback(), asio::ip::address_v4::loopback()};
  error_code not_an_address;
  const auto address = asio::ip::make_address(host, not_an_address);
  if (not_an_address) return {};
  return {address};
}

std::string retry_text(std::chrono::steady_clock::duration interval) {
  if (interval == interval.zero()) return "trying again at once";
  return fmt::format("trying again every {:g} s", std::chrono::duration<double>(interval).count());
}

}  // namespace

std::string address(const Endpoint& endpoint) {
  return "ws://" + host_header(endpoint) + endpoint.path;
}

struct WebSocketLink::Impl {
  class Connection;

  Impl(Endpoint endpoint_, LinkCallbacks callbacks_, std::shared_ptr<spdlog::logger> log_,
       LinkLimits limits_)
      : endpoint(std::move(endpoint_)),
        url(address(endpoint)),
        callbacks(std::move(callbacks_)),
        log(log_ ? std::move(log_) : std::make_shared<spdlog::logger>("quellbox-link")),
        limits(limits_) {}

  void run();
  void reconnect_interval_changed() noexcept;
  void retry_now() noexcept;
  void send(std::string text);
  void close() noexcept;

  // Run thread only, called by the connection in progress.
  void attempt_failed(const error_code& ec);
  void opened(const std::shared_ptr<Connection>& connection);
  void message(std::string_view text) { deliver(callbacks.on_message, text); }
  void ended(const Connection& connection, int code, std::string_view reason);
  void stop_run() { io->stop(); }

  const Endpoint endpoint;
  const std::string url;
  const LinkCallbacks callbacks;
  const std::shared_ptr<spdlog::logger> log;
  const LinkLimits limits;

  std::atomic<bool> closing{false};
  std::atomic<bool> is_connected{false};

 private:
  void start_attempt();
  void wait_then_retry();
  void arm_wait();
  void interval_changed();
  void try_at_once();
  // Runs `step` on the run's thread, if a run is in progress and the link not closed.
  void post_to_run(void (Impl::*step)()) noexcept;
  std::chrono::steady_clock::duration reconnect_interval();
  void shutdown();

  template <class Callback, class... Args>
  void deliver(const Callback& callback, Args&&... args) noexcept;

  std::mutex mutex_;
  // Written under mutex_ by the run thread only, which may therefore read it without the lock.
  asio::io_context* io = nullptr;
  std::shared_ptr<Connection> open_;  // under mutex_: where send() puts its frames

  // Run thread only.
  std::optional<asio::steady_timer> wait_timer_;
  std::optional<std::chrono::steady_clock::time_point> wait_started_;  // while waiting
  unsigned wait_token_ = 0;  // the latest wait armed: an earlier one that fires is stale
  std::shared_ptr<Connection> current_;  // the attempt, connection or ended connection
  bool reported_unreachable_ = false;    // since the last open connection
};

// One attempt and, if the handshake succeeds, the connection it opens. Never reused.
class WebSocketLink::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Impl& link, asio::io_context& io)
      : link_(link), resolver_(io), ws_(io, link.limits.max_queued_bytes), grace_(io) {}

  void start();
  // Any thread, while the connection is the link's open one.
  void send(std::string text);
  // The plugin closes the link. Returns true when a closing handshake has begun; the run is
  // stopped when it ends.
  bool shutdown();

 private:
  enum class State { connecting, open, closing, ended };

  void fail_attempt(error_code ec);
  void abandon_attempt();
  void on_resolve(const error_code& ec, const tcp::resolver::results_type& results);
  void on_connect(const error_code& ec);
  void on_handshake(const error_code& ec);
  void read();
  void on_read(const error_code& ec);
  void write_failed(const error_code& ec);
  void end(error_code ec);
  void send_close();
  void finish_close();
  beast::tcp_stream& stream() { return ws_.next_layer().tcp(); }
  WriteGate& gate() { return ws_.next_layer().gate(); }
  void drop_socket() {
    // Senders stop touching the socket before it closes.
    gate().shut();
    // On Windows the io_context's destructor waits for every overlapped operation to end, and
    // Wine's closesocket leaves a write that the peer does not take pending: cancel first.
    stream().cancel();
    stream().close();
  }

  Impl& link_;
  tcp::resolver resolver_;
  websocket::stream<GatedStream> ws_;
  asio::steady_timer grace_;  // the plugin's closing handshake
  beast::flat_buffer buffer_;
  error_code write_error_;
  State state_ = State::connecting;
};

// ---- Connection ----------------------------------------------------------------------------

void WebSocketLink::Impl::Connection::start() {
  ws_.read_message_max(link_.limits.max_message_bytes);
  // The stream's clock bounds the whole attempt: the connect and the handshake run on it, and
  // what the resolve took is gone from it (a connect starting past the time fails at once).
  // The resolve itself runs on Asio's resolver thread, which nothing interrupts; the names
  // QuellBox is reached by are local.
  stream().expires_after(link_.limits.attempt_timeout);
  // An address or "localhost" needs no lookup, and so no resolver thread, which Asio keeps for
  // the rest of the run once it has started one.
  if (auto addresses = without_lookup(link_.endpoint.host); !addresses.empty()) {
    std::vector<tcp::endpoint> endpoints;
    for (const auto& address : addresses)
      endpoints.emplace_back(address, link_.endpoint.port);
    auto results =
        tcp::resolver::results_type::create(endpoints.begin(), endpoints.end(), link_.endpoint.host,
                                            std::to_string(link_.endpoint.port));
    asio::post(ws_.get_executor(), [self = shared_from_this(), results = std::move(results)] {
      self->on_resolve({}, results);
    });
    return;
  }
  resolver_.async_resolve(
      link_.endpoint.host, std::to_string(link_.endpoint.port),
      [self = shared_from_this()](const error_code& ec, const tcp::resolver::results_type& r) {
        self->on_resolve(ec, r);
      });
}

void WebSocketLink::Impl::Connection::fail_attempt(error_code ec) {
  if (state_ != State::connecting) return;
  abandon_attempt();
  // Reported as a connect that timed out by itself would be.
  if (ec == beast::error::timeout) ec = asio::error::timed_out;
  link_.attempt_failed(ec);
}

// The one way out of an attempt, failed or closed by the plugin: the resolve, connect or
// handshake in progress ends with operation_aborted, which its handler ignores.
void WebSocketLink::Impl::Connection::abandon_attempt() {
  state_ = State::ended;
  resolver_.cancel();
  drop_socket();
}

void WebSocketLink::Impl::Connection::on_resolve(const error_code& ec,
                                                 const tcp::resolver::results_type& results) {
  if (state_ != State::connecting) return;
  if (ec) return fail_attempt(ec);
  // Tries each address in turn (::1, then 127.0.0.1 for "localhost").
  stream().async_connect(results,
                         [self = shared_from_this()](const error_code& e, const tcp::endpoint&) {
                           self->on_connect(e);
                         });
}

void WebSocketLink::Impl::Connection::on_connect(const error_code& ec) {
  if (state_ != State::connecting) return;
  if (ec) return fail_attempt(ec);
  // Small frames go out at once instead of waiting for the previous one's ACK.
  error_code ignored;
  stream().socket().set_option(tcp::no_delay(true), ignored);
  ws_.async_handshake(host_header(link_.endpoint), link_.endpoint.path,
                      [self = shared_from_this()](const error_code& e) { self->on_handshake(e); });
}

void WebSocketLink::Impl::Connection::on_handshake(const error_code& ec) {
  if (state_ != State::connecting) return;
  if (ec) return fail_attempt(ec);
  // From here on Beast's own limit on closing handshakes, those it runs itself (after a
  // protocol error) included; no idle timeout, so no keep-alive pings.
  stream().expires_never();
  ws_.set_option(websocket::stream_base::timeout{
      std::chrono::duration_cast<websocket::stream_base::duration>(link_.limits.attempt_timeout),
      websocket::stream_base::none(), false});
  const std::weak_ptr<Connection> self = shared_from_this();
  const auto gated = gate().open(self, [this](const error_code& e) { write_failed(e); });
  if (gated) return fail_attempt(gated);
  state_ = State::open;
  link_.opened(shared_from_this());
  read();
}

void WebSocketLink::Impl::Connection::read() {
  ws_.async_read(buffer_, [self = shared_from_this()](const error_code& ec, std::size_t) {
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
  if (ws_.got_text()) {
    link_.message(std::string_view(static_cast<const char*>(data.data()), data.size()));
  } else {
    link_.log->debug("QuellBox sent a binary frame of {} bytes: ignored", data.size());
  }
  buffer_.clear();
  if (buffer_.capacity() > KEPT_READ_BUFFER) buffer_.shrink_to_fit();
  if (state_ == State::open) read();
}

void WebSocketLink::Impl::Connection::send(std::string text) {
  link_.log->trace("QuellBox websocket writing {} bytes", text.size());
  gate().send_text(std::move(text));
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
    code = ws_.reason().code;
    reason.assign(ws_.reason().reason.data(), ws_.reason().reason.size());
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
      grace_.expires_after(CLOSE_GRACE);
      grace_.async_wait([self = shared_from_this()](const error_code& ec) {
        if (!ec) self->finish_close();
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
  ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](const error_code& ec) {
    // On success the pending read sees the peer's answer.
    if (ec) self->finish_close();
  });
}

void WebSocketLink::Impl::Connection::finish_close() {
  if (state_ != State::closing) return;
  state_ = State::ended;
  grace_.cancel();
  drop_socket();
  link_.stop_run();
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

void WebSocketLink::Impl::run() {
  asio::io_context io_context(1);
  {
    std::lock_guard lock(mutex_);
    if (closing || io) return;
    io = &io_context;
  }
  // Everything that holds an I/O object goes before the io_context does; handlers still
  // queued in it (and the connections they keep alive) go with it.
  struct Cleanup {
    Impl& impl;
    ~Cleanup() {
      {
        std::lock_guard lock(impl.mutex_);
        impl.io = nullptr;
        impl.open_.reset();
        impl.is_connected = false;
      }
      impl.current_.reset();
      impl.wait_timer_.reset();
    }
  } cleanup{*this};

  wait_timer_.emplace(io_context);
  start_attempt();
  io_context.run();
}

void WebSocketLink::Impl::start_attempt() {
  if (closing) return stop_run();
  current_ = std::make_shared<Connection>(*this, *io);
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
  {
    std::lock_guard lock(mutex_);
    // A close() that came during the handshake: its shutdown, queued behind this, closes it.
    if (closing) return;
    open_ = connection;
    is_connected = true;
  }
  if (reported_unreachable_) {
    reported_unreachable_ = false;
    log->info("QuellBox reachable again at {}", url);
  }
  deliver(callbacks.on_open);
}

void WebSocketLink::Impl::ended(const Connection& connection, int code, std::string_view reason) {
  {
    std::lock_guard lock(mutex_);
    if (open_.get() == &connection) {
      open_.reset();
      is_connected = false;
    }
  }
  if (closing) return;
  // Counts as the start of a time out of reach: the attempts that follow fail quietly, and the
  // next open says that QuellBox is back.
  reported_unreachable_ = true;
  log->warn("QuellBox connection to {} lost; {}", url, retry_text(reconnect_interval()));
  deliver(callbacks.on_close, code, reason);
  wait_then_retry();
}

void WebSocketLink::Impl::wait_then_retry() {
  if (closing) return stop_run();
  wait_started_ = std::chrono::steady_clock::now();
  arm_wait();
}

// Also again during the wait, for a new interval; expires_at cancels the earlier wait, but one
// that has fired already may still be queued, hence the token.
void WebSocketLink::Impl::arm_wait() {
  wait_timer_->expires_at(*wait_started_ + reconnect_interval());
  wait_timer_->async_wait([this, token = ++wait_token_](const error_code& ec) {
    if (ec || token != wait_token_) return;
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
               is_connected ? "connected already" : "an attempt is in progress");
    return;
  }
  log->debug("Trying QuellBox again now");
  ++wait_token_;  // a wait that has fired already but not yet run is stale
  wait_timer_->cancel();
  wait_started_.reset();
  start_attempt();
}

std::chrono::steady_clock::duration WebSocketLink::Impl::reconnect_interval() {
  if (!callbacks.reconnect_interval) return std::chrono::steady_clock::duration::zero();
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      callbacks.reconnect_interval());
}

// Out of memory, the step is lost: a wait in progress keeps its end (later waits still take a
// new interval).
void WebSocketLink::Impl::post_to_run(void (Impl::*step)()) noexcept {
  std::lock_guard lock(mutex_);
  if (!io || closing) return;
  try {
    asio::post(*io, [this, step] { (this->*step)(); });
  } catch (...) {
  }
}

void WebSocketLink::Impl::reconnect_interval_changed() noexcept {
  post_to_run(&Impl::interval_changed);
}

void WebSocketLink::Impl::retry_now() noexcept {
  post_to_run(&Impl::try_at_once);
}

void WebSocketLink::Impl::shutdown() {
  wait_timer_->cancel();
  wait_started_.reset();
  if (current_ && current_->shutdown()) return;
  stop_run();
}

// The frame goes out on the calling thread, in the order of the calls: on_open's identify
// before any press that on_open's announcement made possible.
void WebSocketLink::Impl::send(std::string text) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex_);
    if (!open_) throw NotConnected();
    connection = open_;
  }
  connection->send(std::move(text));
}

void WebSocketLink::Impl::close() noexcept {
  std::lock_guard lock(mutex_);
  if (closing.exchange(true)) return;
  open_.reset();
  is_connected = false;
  if (!io) return;
  try {
    asio::post(*io, [this] { shutdown(); });
  } catch (...) {
    io->stop();  // no closing handshake, but run() still ends
  }
}

// ---- WebSocketLink -------------------------------------------------------------------------

WebSocketLink::WebSocketLink(Endpoint endpoint, LinkCallbacks callbacks,
                             std::shared_ptr<spdlog::logger> log, LinkLimits limits)
    : impl_(std::make_unique<Impl>(std::move(endpoint), std::move(callbacks), std::move(log),
                                   limits)) {}

WebSocketLink::~WebSocketLink() {
  impl_->close();
}

void WebSocketLink::run() {
  impl_->run();
}

void WebSocketLink::reconnect_interval_changed() noexcept {
  impl_->reconnect_interval_changed();
}

void WebSocketLink::retry_now() noexcept {
  impl_->retry_now();
}

void WebSocketLink::send(std::string text) {
  impl_->send(std::move(text));
}

bool WebSocketLink::connected() const noexcept {
  return impl_->is_connected;
}

void WebSocketLink::close() noexcept {
  impl_->close();
}

}  // namespace net
