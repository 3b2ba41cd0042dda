/*
 * Carries bytes between the benchmark's processes: blocking TCP sockets at the bottom, a line
 * splitter for Touch Portal's text, and WebSocket framing for QuellBox. A client connection goes
 * through the opening handshake, which can read past the response; those extra bytes are returned
 * and must be fed to a decoder before anything newly read. Splitter and decoder work alike: feed
 * them whatever a read gave, then call next() until it returns nothing. Functions that return a
 * descriptor hand its ownership to the caller and close it themselves on failure.
 */
#include "wire.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace qb_bench {

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

// A sockaddr for a numeric IPv4 or IPv6 address.
struct SocketAddress {
  // Large enough for either family, and zeroed so that fields not set below are 0.
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
};

// Tries IPv4, then IPv6. inet_pton accepts only numeric text and looks nothing up, so a name such
// as "localhost" gives nothing.
std::optional<SocketAddress> parse_address(const char* address, std::uint16_t port) {
  SocketAddress result;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&result.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&result.storage);
  if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    result.length = sizeof(sockaddr_in);
    result.family = AF_INET;
    return result;
  }
  if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    result.length = sizeof(sockaddr_in6);
    result.family = AF_INET6;
    return result;
  }
  return std::nullopt;
}

}  // namespace

int listen_tcp(const char* address, std::uint16_t port) {
  auto where = parse_address(address, port);
  if (!where) return -1;
  // Close-on-exec keeps the socket out of the programs the benchmark starts, which would otherwise
  // hold it open.
  int fd = socket(where->family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  // Lets a new run bind the port while connections of an earlier one are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Restricts an IPv6 listener to IPv6, leaving the same port number free for an IPv4 listener.
  if (where->family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr*>(&where->storage), where->length) != 0 ||
      listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int connect_tcp(const char* address, std::uint16_t port) {
  auto where = parse_address(address, port);
  if (!where) return -1;
  int fd = socket(where->family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&where->storage), where->length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void set_no_delay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE would by
    // default kill the process. It also means that `fd` must be a socket.
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// An empty line comes back as an empty string, which is different from nothing. `scanned_` saves
// searching old bytes again: after "ab" it is 2, so once "c\n" arrives the search starts there,
// finds the newline at 3 and returns "abc".
std::optional<std::string> LineSplitter::next() {
  auto end = pending_.find('\n', scanned_);
  if (end == std::string::npos) {
    scanned_ = pending_.size();
    return std::nullopt;
  }
  std::string line = pending_.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  pending_.erase(0, end + 1);
  scanned_ = 0;
  return line;
}

namespace ws {

std::string encode(Opcode opcode, std::string_view payload, bool masked) {
  std::string frame;
  // 14 is the longest header: 2 bytes, 8 of extended length and 4 of mask key.
  frame.reserve(payload.size() + 14);
  frame.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
  const std::uint8_t mask_bit = masked ? 0x80 : 0x00;
  const std::uint64_t size = payload.size();
  // The shortest length form that fits is used, high byte first. A masked text of 300 bytes starts
  // 81 FE 01 2C: 126 with the mask bit is FE, and 300 is 012C.
  if (size < 126) {
    frame.push_back(static_cast<char>(mask_bit | size));
  } else if (size <= 0xffff) {
    frame.push_back(static_cast<char>(mask_bit | 126));
    frame.push_back(static_cast<char>(size >> 8));
    frame.push_back(static_cast<char>(size & 0xff));
  } else {
    frame.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8)
      frame.push_back(static_cast<char>(size >> shift));
  }
  if (!masked) {
    frame.append(payload);
    return frame;
  }
  // The mask only has to keep intermediaries from reading the payload as something else;
  // nothing sits between these two ends, so any changing value does.
  static thread_local std::uint32_t state = 0x9e3779b9u;
  // A xorshift step: from a non-zero seed it never reaches zero, so the key keeps changing. Being
  // thread-local, the state needs no lock.
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  const char key[4] = {static_cast<char>(state >> 24), static_cast<char>(state >> 16),
                       static_cast<char>(state >> 8), static_cast<char>(state)};
  frame.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    frame.push_back(payload[i] ^ key[i % 4]);
  return frame;
}

// Nothing is removed from `pending_` until a whole frame is there, so an early return just parses
// the header again on the next call.
std::optional<Message> Decoder::next() {
  for (;;) {
    if (pending_.size() < 2) return std::nullopt;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(pending_.data());
    const bool fin = (bytes[0] & 0x80) != 0;
    const auto opcode = static_cast<Opcode>(bytes[0] & 0x0f);
    const bool masked = (bytes[1] & 0x80) != 0;
    std::uint64_t size = bytes[1] & 0x7f;
    std::size_t header = 2;
    if (size == 126) {
      if (pending_.size() < 4) return std::nullopt;
      size = (std::uint64_t{bytes[2]} << 8) | bytes[3];
      header = 4;
    } else if (size == 127) {
      if (pending_.size() < 10) return std::nullopt;
      size = 0;
      for (int i = 0; i < 8; ++i)
        size = (size << 8) | bytes[2 + i];
      header = 10;
    }
    // Checked before waiting for the payload, so a huge announced length is refused at once
    // instead of being buffered, and the sum below can't overflow. Exactly 64 MiB still passes.
    if (size > (std::uint64_t{64} << 20)) throw std::runtime_error("WebSocket frame over 64 MiB");
    const std::size_t key_at = header;
    if (masked) header += 4;
    if (pending_.size() < header + size) return std::nullopt;

    std::string payload = pending_.substr(header, static_cast<std::size_t>(size));
    if (masked) {
      for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] ^= pending_[key_at + i % 4];
    }
    // Only after unmasking, which reads the key from `pending_`; `bytes` is not valid beyond this
    // point.
    pending_.erase(0, header + static_cast<std::size_t>(size));

    const bool control = (static_cast<std::uint8_t>(opcode) & 0x08) != 0;
    // Control frames may arrive between the fragments of a message, so they are returned without
    // touching the collected ones.
    if (control) return Message{opcode, std::move(payload)};
    // The first fragment sets the type: text "Hel" without fin, then a continuation "lo" with fin,
    // gives one text message "Hello".
    if (opcode != Opcode::continuation) {
      fragmented_opcode_ = opcode;
      fragments_.clear();
    }
    fragments_.append(payload);
    if (fin) return Message{fragmented_opcode_, std::exchange(fragments_, {})};
  }
}

// A refused connection and a failed handshake both move on to the next address.
std::optional<Client> connect_local(std::uint16_t port) {
  for (const char* address : {"::1", "127.0.0.1"}) {
    const int fd = connect_tcp(address, port);
    if (fd < 0) continue;
    set_no_delay(fd);
    auto rest = client_handshake(fd, "localhost:" + std::to_string(port));
    if (rest) return Client{fd, std::move(*rest)};
    close(fd);
  }
  return std::nullopt;
}

// Leaves `fd` open on failure; closing it is up to the caller.
std::optional<std::string> client_handshake(int fd, std::string_view host) {
  std::string request = "GET / HTTP/1.1\r\nHost: ";
  request.append(host);
  request.append(
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  if (!write_all(fd, request)) return std::nullopt;
  std::string response;
  char buffer[4096];
  for (;;) {
    auto end = response.find("\r\n\r\n");
    if (end != std::string::npos) {
      if (response.rfind("HTTP/1.1 101", 0) != 0) return std::nullopt;
      // The 4 skips the blank line that ends the headers.
      return response.substr(end + 4);
    }
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Limits how much is collected from a peer that never ends its headers.
    if (n <= 0 || response.size() > 65536) return std::nullopt;
    response.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace ws

}  // namespace qb_bench
