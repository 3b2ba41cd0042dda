// Plain POSIX sockets and the little of the WebSocket framing the benchmark needs. The fakes
// and the baseline relay read and write raw descriptors so that what they add to a hop is one
// wake-up and one system call, the same for the plugin and for the baseline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb_bench {

// Nanoseconds on steady_clock (CLOCK_MONOTONIC), the one clock of every stamp; ppoll's
// timeouts run on it too.
std::int64_t now_ns();

// A listening TCP socket on a numeric loopback address; -1 when it cannot be bound (::1 on a
// kernel without IPv6, say).
int listen_tcp(const char* address, std::uint16_t port);
// A connected TCP socket, or -1.
int connect_tcp(const char* address, std::uint16_t port);
// Small messages go out at once: both peers of the plugin write one message at a time.
void set_no_delay(int fd);
// Writes every byte (retrying short writes); false once the peer is gone.
bool write_all(int fd, std::string_view bytes);

// Splits a byte stream into newline-terminated lines.
class LineSplitter {
 public:
  void feed(std::string_view bytes) { pending_.append(bytes); }
  // The next complete line without its newline, or nothing until more bytes arrive.
  std::optional<std::string> next();

 private:
  std::string pending_;
  std::size_t scanned_ = 0;
};

// WebSocket frames (RFC 6455) as the two ends of the QuellBox link exchange them.
namespace ws {

enum class Opcode : std::uint8_t {
  continuation = 0,
  text = 1,
  binary = 2,
  close = 8,
  ping = 9,
  pong = 10
};

// One whole frame. A client masks what it sends; a server does not.
std::string encode(Opcode opcode, std::string_view payload, bool masked);

struct Message {
  Opcode opcode;  // text, binary, close, ping or pong; fragments are already joined
  std::string payload;
};

// Reassembles messages from the bytes of one direction of a connection.
class Decoder {
 public:
  void feed(std::string_view bytes) { pending_.append(bytes); }
  // The next complete message, or nothing until more bytes arrive. Throws on a malformed frame.
  std::optional<Message> next();

 private:
  std::string pending_;
  std::string fragments_;
  Opcode fragmented_opcode_ = Opcode::text;
};

// The client's half of the opening handshake on a connected socket. Returns the bytes that
// followed the server's response (frames already sent), or nothing when the upgrade failed.
std::optional<std::string> client_handshake(int fd, std::string_view host);

// A client connection to QuellBox's port on this machine, as the plugin makes it (::1 first,
// then 127.0.0.1, TCP_NODELAY), through the opening handshake: the socket and the bytes that
// followed the server's response, or nothing when neither address took it.
struct Client {
  int fd;
  std::string rest;
};
std::optional<Client> connect_local(std::uint16_t port);

// The server's half, on an accepted socket: reads the upgrade request and answers it. Returns
// the bytes that followed the request; throws when the request is not a WebSocket upgrade.
std::string server_handshake(int fd);

}  // namespace ws

}  // namespace qb_bench
