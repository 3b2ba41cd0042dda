#include "io/tcp_stream.hpp"

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>

#include "tables/limits.hpp"

namespace io {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TcpStream::TcpStream(tcp::socket socket) : socket_(std::move(socket)) {
  error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
}

TcpStream::~TcpStream() {
  close();
}

void TcpStream::async_read_some(asio::mutable_buffer into, Done done) {
  socket_.async_read_some(into, std::move(done));
}

void TcpStream::async_write_some(WriteBuffers bytes, Done done) {
  socket_.async_write_some(bytes, std::move(done));
}

// A writer must never wait for the socket: in non-blocking mode a write takes what the
// socket's buffer has room for and returns would_block when it has none. Asio's own
// asynchronous operations work in either mode. On Linux and macOS (epoll, kqueue) they are
// non-blocking underneath anyway; on Windows this is FIONBIO, which overlapped (IOCP)
// operations ignore, and the synchronous send then returns WSAEWOULDBLOCK. A peer that has
// gone raises no SIGPIPE here (logging::ignore_broken_pipes says why).
std::size_t TcpStream::write_some(WriteBuffers bytes, error_code& ec) {
  if (!non_blocking_) {
    socket_.non_blocking(true, ec);
    if (ec) return 0;
    non_blocking_ = true;
  }
  return socket_.write_some(bytes, ec);
}

void TcpStream::shutdown_send(error_code& ec) {
  socket_.shutdown(tcp::socket::shutdown_send, ec);
}

void TcpStream::close() noexcept {
  if (!socket_.is_open()) return;
  error_code ignored;
  // On Windows the io_context's destructor waits for every overlapped operation to end, and
  // Wine's closesocket leaves a write that the peer does not take pending: cancel first.
  socket_.cancel(ignored);
  socket_.close(ignored);
}

void TcpStream::close_gracefully() noexcept {
  if (!socket_.is_open()) return;
  error_code ignored;
  std::vector<char> scratch;  // only when there is something to drop
  for (int i = 0; i < limits::TP_DRAIN_READS_AT_CLOSE && socket_.available(ignored) > 0 && !ignored;
       ++i) {
    scratch.resize(limits::TP_READ_BYTES);
    socket_.read_some(asio::buffer(scratch), ignored);
  }
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  close();
}

// ---- Connecting ----------------------------------------------------------------------------

namespace {

// The addresses of `host` when it needs no lookup; empty for any other name.
std::vector<asio::ip::address> without_lookup(const std::string& host) {
  if (host == "localhost")
    return {asio::ip::address_v6::loopback(), asio::ip::address_v4::loopback()};
  error_code not_an_address;
  const auto address = asio::ip::make_address(host, not_an_address);
  if (not_an_address) return {};
  return {address};
}

}  // namespace

struct TcpConnector::Attempt : std::enable_shared_from_this<Attempt> {
  explicit Attempt(asio::io_context& loop) : socket(loop), resolver(loop) {}

  void connect_to(const tcp::resolver::results_type& results) {
    asio::async_connect(socket, results,
                        [self = shared_from_this()](const error_code& ec, const tcp::endpoint&) {
                          self->report(ec);
                        });
  }

  void report(const error_code& ec) {
    auto callback = std::exchange(done, nullptr);
    if (!callback) return;  // abandoned
    if (ec) return callback(ec, nullptr);
    callback({}, std::make_unique<TcpStream>(std::move(socket)));
  }

  void abandon() {
    done = nullptr;
    resolver.cancel();
    error_code ignored;
    socket.cancel(ignored);
    socket.close(ignored);
  }

  tcp::socket socket;
  tcp::resolver resolver;
  Connected done;
};

TcpConnector::TcpConnector(asio::io_context& loop) : attempt_(std::make_shared<Attempt>(loop)) {}

TcpConnector::~TcpConnector() {
  attempt_->abandon();
}

void TcpConnector::connect(const peer::Endpoint& to, Connected done) {
  attempt_->done = std::move(done);
  const std::string port = std::to_string(to.port);
  if (auto addresses = without_lookup(to.host); !addresses.empty()) {
    std::vector<tcp::endpoint> endpoints;
    for (const auto& address : addresses)
      endpoints.emplace_back(address, to.port);
    attempt_->connect_to(
        tcp::resolver::results_type::create(endpoints.begin(), endpoints.end(), to.host, port));
    return;
  }
  attempt_->resolver.async_resolve(
      to.host, port,
      [attempt = attempt_](const error_code& ec, const tcp::resolver::results_type& results) {
        if (!attempt->done) return;
        if (ec) return attempt->report(ec);
        attempt->connect_to(results);
      });
}

}  // namespace io
