#include "host/socket_close.hpp"

namespace host {

namespace {

// With the read chunk as scratch, up to 1 MiB.
constexpr int DRAIN_READS_AT_CLOSE = 16;

}  // namespace

void close_gracefully(boost::asio::ip::tcp::socket& socket, boost::asio::mutable_buffer scratch) {
  if (!socket.is_open()) return;
  boost::system::error_code ignored;
  for (int i = 0; i < DRAIN_READS_AT_CLOSE && socket.available(ignored) > 0 && !ignored; ++i) {
    socket.read_some(scratch, ignored);
  }
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  // On Windows the io_context's destructor waits for every overlapped operation to end, and
  // Wine's closesocket leaves a write that the peer does not take pending: cancel first.
  socket.cancel(ignored);
  socket.close(ignored);
}

}  // namespace host
