/*
 * Runs each fake's listening sockets and its single accepted connection, and the ppoll loop that
 * serves them. Stage collects the descriptors of all peers, polls them together and gives each
 * peer its own slice of the results. Bytes read go to the derived class, which cuts them into
 * messages and hands each to deliver(). A peer accepts nothing until listen() has run, and output
 * its socket refuses waits in unsent_ for a later pass.
 */
#include "peers.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace qb_bench {

Peer::Peer(std::string name, std::vector<std::pair<std::string, std::uint16_t>> addresses)
    : name_(std::move(name)), addresses_(std::move(addresses)) {}

Peer::~Peer() {
  // Not unlisten(): on_closed() belongs to the derived class, already gone here.
  for (int fd : listeners_)
    close(fd);
  if (connection_ >= 0) close(connection_);
}

void Peer::listen() {
  if (!listeners_.empty()) return;
  bound_.clear();
  for (const auto& [address, port] : addresses_) {
    const int fd = listen_tcp(address.c_str(), port);
    // One address may fail, such as ::1 on a host without IPv6; only having none at all is an
    // error.
    if (fd < 0) continue;
    // A client can vanish between the poll and accept4(); on a blocking listener the one thread
    // would then hang.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    listeners_.push_back(fd);
    bound_.push_back(address + ":" + std::to_string(port));
  }
  if (listeners_.empty()) {
    throw std::runtime_error("fake " + name_ + ": cannot listen on its port (" +
                             addresses_.front().first + ":" +
                             std::to_string(addresses_.front().second) + ")");
  }
}

void Peer::unlisten() {
  for (int fd : listeners_)
    close(fd);
  listeners_.clear();
  close_connection();
}

void Peer::add_poll_fds(std::vector<pollfd>& fds) const {
  for (int fd : listeners_)
    fds.push_back({fd, POLLIN, 0});
  if (connection_ >= 0) {
    fds.push_back({connection_, static_cast<short>(POLLIN | (unsent_.empty() ? 0 : POLLOUT)), 0});
  }
}

void Peer::handle_poll(const pollfd* fds) {
  // The same layout as add_poll_fds: the listeners, then the connection.
  const std::size_t listeners = listeners_.size();
  // The connection goes before the listeners because accept_from() may replace connection_, and
  // results polled for the old descriptor would then be applied to the new one. Pending output
  // goes before the read, which may close the socket.
  if (connection_ >= 0) {
    const short events = fds[listeners].revents;
    if (events & POLLOUT) write_pending();
    if (events & (POLLIN | POLLHUP | POLLERR)) read_connection();
  }
  for (std::size_t i = 0; i < listeners; ++i) {
    if (fds[i].revents & POLLIN) accept_from(fds[i].fd);
  }
}

void Peer::deliver(std::int64_t at_ns, std::string text) {
  if (hook_ && hook_(at_ns, text)) return;
  inbox_.push_back({at_ns, std::move(text)});
}

std::optional<std::int64_t> Peer::send_bytes(std::string_view bytes) {
  if (connection_ < 0) return std::nullopt;
  const std::int64_t at = now_ns();
  // Bytes go straight to the socket only when nothing is queued, or they would overtake older
  // ones.
  if (unsent_.empty()) {
    ssize_t n;
    do {
      n = send(connection_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN) return std::nullopt;  // the read finds it gone and closes
    // On EAGAIN n is -1 and counts as 0, so everything is queued; if 300 of 1000 bytes were taken,
    // the last 700 are.
    bytes.remove_prefix(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  }
  unsent_.append(bytes);
  return at;
}

void Peer::write_pending() {
  const ssize_t n = send(connection_, unsent_.data(), unsent_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n > 0) unsent_.erase(0, static_cast<std::size_t>(n));
}

void Peer::accept_from(int listener) {
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  set_no_delay(fd);
  std::optional<std::string> rest;
  try {
    rest = on_accept(fd);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake %s: refused a connection: %s\n", name_.c_str(), e.what());
  }
  if (!rest) {
    close(fd);
    return;
  }
  // The old connection is closed only here, so a refused newcomer leaves it in place. Its
  // on_closed() clears half-read input before bytes of the new one are decoded.
  close_connection();
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  connection_ = fd;
  // Bytes read past the handshake have already left the socket, so no later poll would report
  // them.
  if (!rest->empty()) on_bytes(now_ns(), *rest);
}

void Peer::read_connection() {
  static constexpr std::size_t READ_SIZE = 256 * 1024;
  static thread_local std::vector<char> buffer(READ_SIZE);
  const ssize_t n = read(connection_, buffer.data(), buffer.size());
  const std::int64_t at = now_ns();
  if (n > 0) on_bytes(at, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  // close_requested_ is tested after on_bytes(), so a reply sent there is offered to the socket
  // first. EINTR and EAGAIN only mean that nothing was read this time.
  if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN) || close_requested_) {
    close_connection();
  }
}

void Peer::close_connection() {
  if (connection_ < 0) return;
  shutdown(connection_, SHUT_RDWR);
  close(connection_);
  connection_ = -1;
  close_requested_ = false;
  unsent_.clear();
  on_closed();
}

FakeTouchPortal::FakeTouchPortal(std::uint16_t port)
    : Peer("Touch Portal", {{"127.0.0.1", port}}) {}

std::optional<std::int64_t> FakeTouchPortal::send(std::string_view line) {
  line_.assign(line);
  line_.push_back('\n');
  return send_bytes(line_);
}

std::optional<std::string> FakeTouchPortal::on_accept(int) {
  return std::string();
}

void FakeTouchPortal::on_bytes(std::int64_t at_ns, std::string_view bytes) {
  lines_.feed(bytes);
  while (auto line = lines_.next())
    deliver(at_ns, std::move(*line));
}

FakeQuellBox::FakeQuellBox(std::uint16_t port)
    : Peer("QuellBox", {{"127.0.0.1", port}, {"::1", port}}) {}

std::optional<std::int64_t> FakeQuellBox::send(std::string_view text) {
  return send_bytes(ws::encode(ws::Opcode::text, text, false));
}

std::optional<std::string> FakeQuellBox::on_accept(int fd) {
  return ws::server_handshake(fd);
}

void FakeQuellBox::on_bytes(std::int64_t at_ns, std::string_view bytes) {
  frames_.feed(bytes);
  try {
    while (auto message = frames_.next()) {
      switch (message->opcode) {
        case ws::Opcode::text:
        case ws::Opcode::binary:
          deliver(at_ns, std::move(message->payload));
          break;
        case ws::Opcode::ping:
          send_bytes(ws::encode(ws::Opcode::pong, message->payload, false));
          break;
        case ws::Opcode::close:
          // Only the two-byte status code is echoed, without the reason text; an empty payload
          // stays empty.
          send_bytes(ws::encode(ws::Opcode::close, message->payload.substr(0, 2), false));
          request_close();
          return;
        default:
          break;
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake QuellBox: dropping the connection: %s\n", e.what());
    request_close();
  }
}

bool Stage::run_until(std::int64_t deadline_ns, const std::function<bool()>& done, int watch_fd,
                      std::int64_t* ready_at) {
  std::vector<std::size_t> starts(peers_.size());
  for (;;) {
    if (done && done()) return true;
    fds_.clear();
    if (watch_fd >= 0) fds_.push_back({watch_fd, POLLIN, 0});
    for (std::size_t i = 0; i < peers_.size(); ++i) {
      starts[i] = fds_.size();
      peers_[i]->add_poll_fds(fds_);
    }
    // A deadline already past becomes a zero timeout, so turn(), which passes 0, still makes one
    // pass. With 1.5 s left, the fields are 1 and 500'000'000.
    const std::int64_t left = std::max<std::int64_t>(deadline_ns - now_ns(), 0);
    const timespec timeout{static_cast<time_t>(left / 1'000'000'000),
                           static_cast<long>(left % 1'000'000'000)};
    const int ready = ppoll(fds_.data(), fds_.size(), &timeout, nullptr);
    if (ready < 0 && errno != EINTR) throw std::runtime_error("ppoll failed");
    if (ready > 0) {
      // This returns before the peers are served, but their events are not lost: the sockets stay
      // ready, so the next ppoll reports them again.
      if (watch_fd >= 0 && fds_[0].revents != 0) {
        if (ready_at) *ready_at = now_ns();
        return true;
      }
      for (std::size_t i = 0; i < peers_.size(); ++i)
        peers_[i]->handle_poll(fds_.data() + starts[i]);
    }
    // The last pass may have satisfied done(), so it is asked once more; without one the result is
    // false.
    if (now_ns() >= deadline_ns) return done && done();
  }
}

std::optional<Received> Stage::wait_for(Peer& peer,
                                        const std::function<bool(const std::string&)>& match,
                                        std::int64_t timeout_ns) {
  std::optional<Received> found;
  // Messages a hook takes never reach the inbox, so they cannot be matched here.
  run_until(now_ns() + timeout_ns, [&] {
    auto& inbox = peer.inbox();
    while (!inbox.empty()) {
      Received message = std::move(inbox.front());
      inbox.pop_front();
      if (match(message.text)) {
        found = std::move(message);
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace qb_bench
