// The benchmark's only Beast translation unit: the server's side of the WebSocket opening
// handshake. Frames after it are read and written on the bare descriptor (wire.cpp).
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "wire.hpp"

namespace qb_bench::ws {

std::string server_handshake(int fd) {
  namespace beast = boost::beast;
  using boost::asio::ip::tcp;

  sockaddr_storage local{};
  socklen_t length = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);

  boost::asio::io_context io;
  tcp::socket socket(io);
  socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd);
  try {
    // Reading the request into a buffer of our own keeps whatever the client sent after it:
    // the plugin writes its first frame as soon as the upgrade is answered.
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> request;
    beast::http::read(socket, buffer, request);
    {
      beast::websocket::stream<tcp::socket&> stream(socket);
      stream.accept(request);
    }
    std::string rest = beast::buffers_to_string(buffer.data());
    socket.release();
    return rest;
  } catch (...) {
    socket.release();  // the caller owns the descriptor and closes it
    throw;
  }
}

}  // namespace qb_bench::ws
