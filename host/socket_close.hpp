// The last step of a connection: closing its socket so that the peer's last view of it is
// a clean end of stream. On the thread that runs the socket's io_context (the loop's).
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace host {

// Bytes still unread are read and dropped (a bounded amount, into `scratch`) so that closing
// sends a FIN rather than a reset, which could make the peer lose our last messages; then the
// socket is shut down and closed. Pending operations end with operation_aborted. Never throws.
void close_gracefully(boost::asio::ip::tcp::socket& socket, boost::asio::mutable_buffer scratch);

}  // namespace host
