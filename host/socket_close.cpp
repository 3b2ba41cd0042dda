#include "host/socket_close.hpp"

#include "tables/limits.hpp"

namespace host {

void close_gracefully(boost::asio::ip::tcp::socket& socket, boost::asio::mutable_buffer scratch) {
  if (!socket.is_open()) return;
  boost::system::error_code ignored;
  for (int i = 0; i < limits::TP_DRAIN_READS_AT_CLOSE && socket.available(ignored) > 0 && !ignored;
       ++i) {
    socket.read_some(scratch, ignored);
  }
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  // On Windows the io_context's destructor waits for every overlapped operation to end, and
  // Wine's closesocket leaves a write that the peer does not take pending: cancel first.
  socket.cancel(ignored);
  socket.close(ignored);
}

}  // namespace host
