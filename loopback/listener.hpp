// The listening side of a server on loopback, shared by the simulators and the tests' fakes: a TCP
// acceptor that hands each connection it accepts to a handler. It can close and listen again on
// the same port, as a server that quits and is started again; a connection accepted before a
// close never reaches the handler after it. Used on its io_context's thread only.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace loopback {

class Listener {
 public:
  using tcp = boost::asio::ip::tcp;
  using error_code = boost::system::error_code;
  using Handler = std::function<void(tcp::socket)>;

  explicit Listener(boost::asio::io_context& io) : acceptor_(io) {}

  // Opens, binds and listens; port 0 lets the system choose, and endpoint() tells which. The
  // address is reused, so that a restart binds the port while old connections linger in
  // TIME_WAIT. Nothing is accepted until accept_each() or accept_next().
  error_code listen(const tcp::endpoint& endpoint) {
    close();
    error_code ec;
    if (acceptor_.open(endpoint.protocol(), ec) ||
        acceptor_.set_option(tcp::acceptor::reuse_address(true), ec) ||
        acceptor_.bind(endpoint, ec) ||
        acceptor_.listen(boost::asio::socket_base::max_listen_connections, ec)) {
      close();
      return ec;
    }
    endpoint_ = acceptor_.local_endpoint(ec);
    return ec;
  }

  // Every connection, one after another, until close().
  void accept_each(Handler handler) { accept(std::move(handler), true); }
  // The next connection only; the handler calls this again when it wants another.
  void accept_next(Handler handler) { accept(std::move(handler), false); }

  void close() {
    ++generation_;
    error_code ignored;
    acceptor_.close(ignored);
  }

  bool is_open() const { return acceptor_.is_open(); }
  // Where it listens, or listened last.
  const tcp::endpoint& endpoint() const { return endpoint_; }
  auto get_executor() { return acceptor_.get_executor(); }

 private:
  void accept(Handler handler, bool each) {
    acceptor_.async_accept([this, generation = generation_, each, handler = std::move(handler)](
                               const error_code& ec, tcp::socket socket) mutable {
      if (ec == boost::asio::error::operation_aborted || generation != generation_) return;
      if (ec) return accept(std::move(handler), each);
      handler(std::move(socket));
      if (each && generation == generation_) accept(std::move(handler), each);
    });
  }

  tcp::acceptor acceptor_;
  tcp::endpoint endpoint_;
  unsigned generation_ = 0;
};

// "address:port" of the far end, for log lines.
inline std::string describe_peer(const boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) return "unknown peer";
  return remote.address().to_string() + ":" + std::to_string(remote.port());
}

}  // namespace loopback
