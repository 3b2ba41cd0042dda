#include "host/tp_client.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>
#ifdef _WIN32
#include <windows.h>  // after Asio's headers, which set it up for Winsock
#endif

#include "host/tp_protocol.hpp"
#include "host/worker_pool.hpp"

namespace host {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Bytes accepted for sending but not yet taken by the socket. Touch Portal normally reads at
// once; one that stopped reading must not make the plugin grow without bound.
constexpr std::size_t kMaxPendingBytes = std::size_t{8} << 20;
// How long a disconnect waits for queued messages to reach the socket. Touch Portal kills the
// plugin about half a second after closePlugin, and the rest of the shutdown needs time too.
constexpr auto kFlushDeadline = std::chrono::milliseconds(100);
// Touch Portal on another computer may not answer at all; on loopback a refusal is immediate.
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr std::size_t kReadChunk = 64 * 1024;
// After a large line the buffer gives its memory back.
constexpr std::size_t kKeptBufferBytes = 256 * 1024;
// At the end, bytes still unread are read and dropped (up to this much) so that closing
// sends a FIN rather than a reset, which could make Touch Portal lose our last messages.
constexpr int kDrainChunksAtClose = 16;
// Events parsed and waiting for a worker thread: above the high mark the connection stops
// handing lines over (and soon stops reading), at the low mark it goes on. A parsed event
// holds about 750 bytes, its line on the wire a tenth of that.
constexpr std::size_t kBacklogHigh = 256;
constexpr std::size_t kBacklogLow = 64;

#ifdef _WIN32
// Closing the console window, logging off and shutting down reach a console program as control
// events, which the C runtime does not turn into signals (it does so only for Ctrl-C and
// Ctrl-Break). They are raised as SIGTERM here, so the connection ends as it does on Ctrl-C.
// The system ends the process as soon as this handler returns (and after a few seconds in any
// case), so the handler never returns: the process ends when the program's shutdown is done.
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      std::raise(SIGTERM);
      ::Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;  // the C runtime's handler raises SIGINT or SIGBREAK
  }
}

void watch_console_events() {
  static const bool installed = ::SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
  static_cast<void>(installed);
}
#else
void watch_console_events() {}
#endif

}  // namespace

struct TPClient::Impl {
  class Connection;

  Impl(std::string id, Endpoint ep, std::shared_ptr<spdlog::logger> logger)
      : plugin_id(std::move(id)),
        endpoint(std::move(ep)),
        log(logger ? std::move(logger)
                   : std::make_shared<spdlog::logger>(
                         "tp_client", std::make_shared<spdlog::sinks::null_sink_mt>())),
        pool(log, WorkerPool::Options{.backlog_high = kBacklogHigh, .backlog_low = kBacklogLow},
             [this] { on_backlog_drained(); }) {}

  // False when the handlers' backlog is full: hand over no more lines until it has drained.
  bool handle_line(std::string_view line);
  bool dispatch(protocol::Event event);
  void on_backlog_drained();
  // Sends the messages as one write; throws NotConnected or when too much is pending.
  void send(const std::vector<std::string>& messages);

  const std::string plugin_id;
  const Endpoint endpoint;
  const std::shared_ptr<spdlog::logger> log;

  // Guards the members below and the send-side members of the live Connection.
  std::mutex mutex;
  std::condition_variable connection_ended;
  std::array<EventHandler, kEvents.size()> handlers;
  Connection* connection = nullptr;  // lives in connect()'s frame while connect() runs
  bool disconnect_pending = false;   // disconnect() came before connect()

  WorkerPool pool;
};

// One connection attempt and its socket. Its io_context runs only on the thread inside
// connect(), so every handler below runs there, one at a time; members shared with the
// threads that send or disconnect are marked and guarded by the client's mutex.
class TPClient::Impl::Connection {
 public:
  enum class End { closed, interrupted, failed };

  explicit Connection(Impl& client)
      : client_(client),
        resolver_(io_),
        socket_(io_),
        connect_timer_(io_),
        flush_timer_(io_),
        signals_(io_, SIGINT, SIGTERM) {
#ifdef SIGBREAK
    signals_.add(SIGBREAK);  // Ctrl-Break in a Windows console
#endif
  }

  // Runs until the connection has ended.
  void run() {
    watch_console_events();
    signals_.async_wait([this](const error_code& ec, int) { on_signal(ec); });
    start_connect();
    io_.run();
  }

  End end() const {
    return end_;
  }
  const std::string& error() const {
    return error_;
  }

  // --- Called from any thread with the client's mutex held. ---

  void send_locked(std::string bytes) {
    if (!accepting_) throw NotConnected();
    if (bytes.empty()) return;
    if (pending_bytes_ + bytes.size() > kMaxPendingBytes) {
      throw std::runtime_error("Touch Portal is not reading: more than " +
                               std::to_string(kMaxPendingBytes) + " bytes wait to be sent");
    }
    pending_bytes_ += bytes.size();
    outbox_ += bytes;
    if (!writing_) {
      writing_ = true;
      asio::post(io_, [this] { write_next(); });
    }
  }

  // The handlers' backlog has drained; a paused connection reads on.
  void resume_locked() {
    asio::post(io_, [this] { resume(); });
  }

  std::size_t unparsed_bytes() const {
    return unparsed_bytes_.load(std::memory_order_relaxed);
  }

  void close_locked() noexcept {
    accepting_ = false;
    if (close_requested_) return;
    try {
      asio::post(io_, [this] { begin_close(); });
      close_requested_ = true;
    } catch (...) {
      // Out of memory: the next disconnect() tries again.
    }
  }

 private:
  enum class State { connecting, open, closing, closed };

  void start_connect() {
    const Endpoint& ep = client_.endpoint;
    client_.log->debug("Connecting to Touch Portal at {}:{}", ep.host, ep.port);
    connect_timer_.expires_after(kConnectTimeout);
    connect_timer_.async_wait([this](const error_code& ec) {
      if (!ec && state_ == State::connecting) fail(cannot_connect("timed out"));
    });
    error_code ec;
    const auto address = asio::ip::make_address(ep.host, ec);
    if (!ec) {
      socket_.async_connect(tcp::endpoint(address, ep.port),
                            [this](const error_code& e) { on_connected(e); });
      return;
    }
    resolver_.async_resolve(
        ep.host, std::to_string(ep.port),
        [this](const error_code& e, const tcp::resolver::results_type& results) {
          if (state_ != State::connecting) return;
          if (e) return fail(cannot_connect(e.message()));
          asio::async_connect(socket_, results, [this](const error_code& e2, const tcp::endpoint&) {
            on_connected(e2);
          });
        });
  }

  std::string cannot_connect(const std::string& why) const {
    return "cannot connect to Touch Portal at " + client_.endpoint.host + ":" +
           std::to_string(client_.endpoint.port) + ": " + why;
  }

  void on_connected(const error_code& ec) {
    if (state_ != State::connecting) return;
    if (ec) return fail(cannot_connect(ec.message()));
    connect_timer_.cancel();
    state_ = State::open;
    error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);

    const std::string pair = protocol::pair(client_.plugin_id);
    {
      std::lock_guard lock(client_.mutex);
      // A disconnect() during the connect has already turned sending off; its close is queued.
      accepting_ = !close_requested_;
      outbox_ = pair + '\n';
      pending_bytes_ = outbox_.size();
      writing_ = true;
    }
    client_.log->debug("Sent to Touch Portal: {}", pair);
    write_next();
    read_next();
  }

  // --- Writing: one async_write at a time; what callers queue meanwhile goes out next. ---

  void write_next() {
    {
      std::lock_guard lock(client_.mutex);
      if (state_ == State::closed || outbox_.empty()) {
        writing_ = false;
        return;
      }
      in_flight_.swap(outbox_);
    }
    asio::async_write(socket_, asio::buffer(in_flight_),
                      [this](const error_code& ec, std::size_t) { on_written(ec); });
  }

  void on_written(const error_code& ec) {
    if (state_ == State::closed) return;
    if (ec) return lost(ec);
    bool more = false;
    {
      std::lock_guard lock(client_.mutex);
      pending_bytes_ -= in_flight_.size();
      in_flight_.clear();
      more = !outbox_.empty();
      if (!more) writing_ = false;
    }
    if (more) {
      write_next();
    } else if (state_ == State::closing) {
      finish();
    }
  }

  // --- Reading: buffer until each newline, hand over every complete line. ---
  //
  // While the handlers' backlog is full (paused_), lines stay in buffer_ unparsed, and reading
  // goes on only until buffer_ holds the line cap: within that, Touch Portal going away is still
  // seen at once; beyond it TCP holds Touch Portal back. buffer_ stays within the line cap plus
  // one read chunk either way.

  void read_next() {
    if (reading_ || state_ == State::closed) return;
    if (state_ == State::open && paused_ && buffer_.size() >= protocol::kMaxLineBytes) return;
    reading_ = true;
    socket_.async_read_some(asio::buffer(chunk_),
                            [this](const error_code& ec, std::size_t n) { on_read(ec, n); });
  }

  void on_read(const error_code& ec, std::size_t n) {
    reading_ = false;
    if (state_ == State::closed) return;
    if (ec) return lost(ec);
    // While closing, only the end of the stream matters; what arrives is not delivered.
    if (state_ == State::open) {
      buffer_.append(chunk_.data(), n);
      if (!deliver()) return;
    }
    read_next();
  }

  void resume() {
    // A newer backlog (of a later connection's lines) brings its own call.
    if (state_ != State::open || !paused_ || client_.pool.backlogged()) return;
    paused_ = false;
    client_.log->debug("Reading from Touch Portal again");
    if (deliver()) read_next();
  }

  // Hands complete lines over until the backlog is full. False when the stream broke the line
  // cap (the connection has then ended).
  bool deliver() {
    while (!paused_) {
      const std::size_t newline = buffer_.find('\n', scanned_);
      if (newline == std::string::npos) {
        scanned_ = buffer_.size();
        break;
      }
      if (newline - parsed_ > protocol::kMaxLineBytes) return line_too_long();
      const bool more =
          client_.handle_line(std::string_view(buffer_).substr(parsed_, newline - parsed_));
      parsed_ = scanned_ = newline + 1;
      if (!more) {
        paused_ = true;
        client_.log->debug("{} events wait for a worker thread; reading from Touch Portal paused",
                           client_.pool.pending());
      }
    }
    if (!paused_ && buffer_.size() - parsed_ > protocol::kMaxLineBytes) return line_too_long();
    // While paused, the front goes only once it is half the buffer, so that moving the rest
    // costs little per line.
    if (parsed_ > 0 && (!paused_ || parsed_ >= buffer_.size() / 2)) {
      buffer_.erase(0, parsed_);
      scanned_ -= parsed_;
      parsed_ = 0;
    }
    if (buffer_.capacity() > kKeptBufferBytes && buffer_.size() < kKeptBufferBytes) {
      buffer_.shrink_to_fit();
    }
    unparsed_bytes_.store(buffer_.size() - parsed_, std::memory_order_relaxed);
    return true;
  }

  bool line_too_long() {
    fail("Touch Portal sent a line longer than " + std::to_string(protocol::kMaxLineBytes) +
         " bytes");
    return false;
  }

  // --- The end. ---

  void on_signal(const error_code& ec) {
    if (ec || state_ == State::closed) return;
    end_ = End::interrupted;
    begin_close();
  }

  // disconnect() or a signal: flush what is queued, within the deadline, then close.
  void begin_close() {
    if (state_ == State::connecting) return finish();
    if (state_ != State::open) return;
    state_ = State::closing;
    bool busy = false;
    {
      std::lock_guard lock(client_.mutex);
      accepting_ = false;
      close_requested_ = true;
      busy = writing_;
    }
    if (!busy) return finish();
    flush_timer_.expires_after(kFlushDeadline);
    flush_timer_.async_wait([this](const error_code& ec) {
      if (!ec) finish();
    });
  }

  // End of stream is Touch Portal going away, a normal end; so is any loss while we close.
  void lost(const error_code& ec) {
    if (ec == asio::error::eof || state_ == State::closing) return finish();
    fail("Touch Portal connection failed: " + ec.message());
  }

  void fail(std::string error) {
    if (state_ == State::closed) return;
    end_ = End::failed;
    error_ = std::move(error);
    finish();
  }

  void finish() {
    if (state_ == State::closed) return;
    state_ = State::closed;
    {
      std::lock_guard lock(client_.mutex);
      accepting_ = false;
      close_requested_ = true;
    }
    error_code ignored;
    connect_timer_.cancel();
    flush_timer_.cancel();
    signals_.cancel(ignored);
    resolver_.cancel();
    if (paused_) {
      const auto unhandled =
          std::count(buffer_.begin() + static_cast<std::ptrdiff_t>(parsed_), buffer_.end(), '\n');
      client_.log->info("The connection ended with {} received messages not yet handled",
                        unhandled);
    }
    if (socket_.is_open()) {
      for (int i = 0; i < kDrainChunksAtClose && socket_.available(ignored) > 0 && !ignored; ++i) {
        socket_.read_some(asio::buffer(chunk_), ignored);
      }
      socket_.shutdown(tcp::socket::shutdown_both, ignored);
      // On Windows the io_context's destructor waits for every overlapped operation to end,
      // and Wine's closesocket leaves a write that the peer does not take pending: cancel first.
      socket_.cancel(ignored);
      socket_.close(ignored);
    }
    // Handlers still queued (aborted operations, late posts) are dropped with the context.
    io_.stop();
  }

  Impl& client_;
  asio::io_context io_{1};
  tcp::resolver resolver_;
  tcp::socket socket_;
  asio::steady_timer connect_timer_;
  asio::steady_timer flush_timer_;
  asio::signal_set signals_;

  // io thread only
  State state_ = State::connecting;
  End end_ = End::closed;
  std::string error_;
  std::array<char, kReadChunk> chunk_{};
  std::string in_flight_;  // the bytes of the async_write in progress
  // Received bytes not yet handed over: from parsed_ on, lines (while paused) and then the
  // start of a line whose newline has not arrived. From scanned_ on no newline has been
  // looked for.
  std::string buffer_;
  std::size_t parsed_ = 0;
  std::size_t scanned_ = 0;
  bool paused_ = false;                         // the handlers' backlog is full
  bool reading_ = false;                        // an async_read_some is in progress
  std::atomic<std::size_t> unparsed_bytes_{0};  // for TPClient::backlog()

  // guarded by client_.mutex
  bool accepting_ = false;         // update calls may queue messages
  bool close_requested_ = false;   // begin_close() is queued or has run
  bool writing_ = false;           // a write is in progress or posted
  std::string outbox_;             // queued behind the write in progress
  std::size_t pending_bytes_ = 0;  // outbox_ plus in_flight_
};

bool TPClient::Impl::handle_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return true;
  log->debug("Received from Touch Portal: {}", line);
  return std::visit(
      [this](auto&& incoming) {
        using T = std::decay_t<decltype(incoming)>;
        if constexpr (std::is_same_v<T, protocol::Event>) {
          return dispatch(std::move(incoming));
        } else if constexpr (std::is_same_v<T, protocol::Unhandled>) {
          log->debug("Unhandled Touch Portal message type: {}", incoming.type);
        } else {
          log->warn("Ignoring Touch Portal message: {}", incoming.reason);
        }
        return true;
      },
      protocol::parse(line));
}

bool TPClient::Impl::dispatch(protocol::Event event) {
  EventHandler handler;
  {
    std::lock_guard lock(mutex);
    handler = handlers[event_index(event.event)];
  }
  if (!handler) return true;
  return pool.post([this, name = event_info(event.event).name, handler = std::move(handler),
                    data = std::move(event.data)] {
    try {
      handler(data);
    } catch (const std::exception& e) {
      log->error("Exception in {} handler: {}", name, e.what());
    } catch (...) {
      log->error("Exception in {} handler: {}", name, "unknown exception");
    }
  });
}

void TPClient::Impl::on_backlog_drained() {
  std::lock_guard lock(mutex);
  if (connection != nullptr) connection->resume_locked();
}

void TPClient::Impl::send(const std::vector<std::string>& messages) {
  std::string bytes;
  std::size_t size = 0;
  for (const std::string& m : messages)
    size += m.size() + 1;
  bytes.reserve(size);
  for (const std::string& m : messages) {
    bytes += m;
    bytes += '\n';
  }
  {
    std::lock_guard lock(mutex);
    if (connection == nullptr) throw NotConnected();
    connection->send_locked(std::move(bytes));
  }
  if (log->should_log(spdlog::level::debug)) {
    for (const std::string& m : messages)
      log->debug("Sent to Touch Portal: {}", m);
  }
}

TPClient::TPClient(std::string plugin_id, Endpoint endpoint, std::shared_ptr<spdlog::logger> log)
    : impl_(std::make_unique<Impl>(std::move(plugin_id), std::move(endpoint), std::move(log))) {}

TPClient::~TPClient() {
  disconnect();
  {
    // connect() still running on another thread would use this object after it is gone.
    std::unique_lock lock(impl_->mutex);
    impl_->connection_ended.wait(lock, [this] { return impl_->connection == nullptr; });
  }
  impl_->pool.shutdown();
}

TPClient::Backlog TPClient::backlog() const {
  Backlog backlog;
  backlog.events = impl_->pool.pending();
  std::lock_guard lock(impl_->mutex);
  if (impl_->connection != nullptr) backlog.bytes = impl_->connection->unparsed_bytes();
  return backlog;
}

void TPClient::on(TPEvent event, EventHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers.at(event_index(event)) = std::move(handler);
}

void TPClient::set_log_level(std::string_view level) {
  std::string name(level);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  spdlog::level::level_enum value{};
  if (name == "debug") {
    value = spdlog::level::debug;
  } else if (name == "info") {
    value = spdlog::level::info;
  } else if (name == "warning" || name == "warn") {
    value = spdlog::level::warn;
  } else if (name == "error") {
    value = spdlog::level::err;
  } else if (name == "critical") {
    value = spdlog::level::critical;
  } else {
    throw std::invalid_argument("unknown log level \"" + std::string(level) + "\"");
  }
  impl_->log->set_level(value);
}

void TPClient::connect() {
  std::optional<Impl::Connection> connection;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->disconnect_pending) {
      impl_->disconnect_pending = false;
      return;
    }
    if (impl_->connection != nullptr) {
      throw std::logic_error("TPClient::connect() is already running");
    }
    impl_->connection = &connection.emplace(*impl_);
  }
  struct Unregister {
    Impl& impl;
    ~Unregister() {
      {
        std::lock_guard lock(impl.mutex);
        impl.connection = nullptr;
      }
      impl.connection_ended.notify_all();
    }
  } unregister{*impl_};

  connection->run();

  switch (connection->end()) {
    case Impl::Connection::End::closed:
      return;
    case Impl::Connection::End::interrupted:
      throw Interrupted();
    case Impl::Connection::End::failed:
      throw std::runtime_error(connection->error());
  }
}

void TPClient::disconnect() noexcept {
  std::lock_guard lock(impl_->mutex);
  if (impl_->connection != nullptr) {
    impl_->connection->close_locked();
  } else {
    impl_->disconnect_pending = true;
  }
}

void TPClient::state_update(std::string_view id, std::string_view value) {
  impl_->send({protocol::state_update(id, value)});
}

void TPClient::state_update_many(const std::vector<std::pair<std::string, std::string>>& states) {
  std::vector<std::string> messages;
  messages.reserve(states.size());
  for (const auto& [id, value] : states)
    messages.push_back(protocol::state_update(id, value));
  impl_->send(messages);
}

void TPClient::setting_update(std::string_view name, std::string_view value) {
  impl_->send({protocol::setting_update(name, value)});
}

void TPClient::choice_update(std::string_view id, const std::vector<std::string>& values) {
  impl_->send({protocol::choice_update(id, values)});
}

}  // namespace host
