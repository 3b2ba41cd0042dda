// The streams of a run: TCP sockets on the plugin's loop, and the attempt that opens one. An
// address is connected to as it is; "localhost" is the loopback by definition (RFC 6761),
// tried as the system's resolver orders it, IPv6 first, without a lookup; any other name is
// resolved first (on Asio's resolver thread, which Asio keeps for the rest of the run once it
// has started it). Each address is tried in turn.
//
// Threads: the loop's (io_context's) only.
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "io/stream.hpp"

namespace io {

class TcpStream final : public Stream {
 public:
  // A connected socket; small messages go out at once (no Nagle delay).
  explicit TcpStream(boost::asio::ip::tcp::socket socket);
  ~TcpStream() override;

  void async_read_some(boost::asio::mutable_buffer into, Done done) override;
  void async_write_some(WriteBuffers bytes, Done done) override;
  std::size_t write_some(WriteBuffers bytes, error_code& ec) override;
  void shutdown_send(error_code& ec) override;
  void close() noexcept override;
  void close_gracefully() noexcept override;

 private:
  boost::asio::ip::tcp::socket socket_;
  bool non_blocking_ = false;  // set for write_some, on its first call
};

class TcpConnector final : public Connector {
 public:
  explicit TcpConnector(boost::asio::io_context& loop);
  ~TcpConnector() override;

  void connect(const peer::Endpoint& to, Connected done) override;

 private:
  struct Attempt;
  std::shared_ptr<Attempt> attempt_;  // shared with the handlers in flight
};

}  // namespace io
