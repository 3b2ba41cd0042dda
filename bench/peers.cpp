#include "peers.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace qb_bench {

void Inbox::push(Received message) {
  {
    std::lock_guard guard(lock_);
    messages_.push_back(std::move(message));
  }
  arrived_.notify_all();
}

std::optional<Received> Inbox::wait_for(const std::function<bool(const std::string&)>& match,
                                        std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock guard(lock_);
  for (;;) {
    while (!messages_.empty()) {
      Received message = std::move(messages_.front());
      messages_.pop_front();
      if (match(message.text)) return message;
    }
    if (arrived_.wait_until(guard, deadline) == std::cv_status::timeout && messages_.empty()) {
      return std::nullopt;
    }
  }
}

void Inbox::clear() {
  std::lock_guard guard(lock_);
  messages_.clear();
}

void Completion::add() {
  bool reached = false;
  {
    std::lock_guard guard(lock_);
    ++count_;
    reached = count_ == waiting_for_;
  }
  if (reached) changed_.notify_all();
}

bool Completion::wait(std::int64_t target, std::chrono::milliseconds timeout) {
  std::unique_lock guard(lock_);
  waiting_for_ = target;
  const bool done = changed_.wait_for(guard, timeout, [&] { return count_ >= target; });
  waiting_for_ = -1;
  return done;
}

std::int64_t Completion::count() {
  std::lock_guard guard(lock_);
  return count_;
}

Peer::Peer(std::string name, std::vector<std::pair<std::string, std::uint16_t>> addresses)
    : name_(std::move(name)), addresses_(std::move(addresses)) {}

Peer::~Peer() {
  stop();
}

void Peer::start() {
  bind_all();
  if (listeners_.empty()) {
    throw std::runtime_error("fake " + name_ + ": cannot listen on its port (" +
                             addresses_.front().first + ":" +
                             std::to_string(addresses_.front().second) + ")");
  }
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { run(); });
}

void Peer::stop() {
  if (!thread_.joinable()) return;
  post(Command::stop);
  thread_.join();
  close(wake_fd_);
  wake_fd_ = -1;
}

void Peer::set_listening(bool listening) {
  post(listening ? Command::listen : Command::unlisten);
}

void Peer::post(Command command) {
  std::unique_lock guard(command_lock_);
  command_ = command;
  const std::uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof one) != sizeof one) throw std::runtime_error("eventfd write");
  command_done_.wait(guard, [&] { return command_ == Command::none; });
}

void Peer::set_hook(Hook hook) {
  std::lock_guard guard(hook_lock_);
  hook_ = std::move(hook);
}

void Peer::deliver(std::int64_t at_ns, std::string text) {
  {
    std::lock_guard guard(hook_lock_);
    if (hook_ && hook_(at_ns, text)) return;
  }
  inbox_.push({at_ns, std::move(text)});
}

std::optional<std::int64_t> Peer::send_bytes(std::string_view bytes) {
  std::lock_guard guard(write_lock_);
  if (connection_ < 0) return std::nullopt;
  const std::int64_t at = now_ns();
  if (!write_all(connection_, bytes)) return std::nullopt;
  return at;
}

void Peer::bind_all() {
  bound_.clear();
  for (const auto& [address, port] : addresses_) {
    int fd = listen_tcp(address.c_str(), port);
    if (fd < 0) continue;
    listeners_.push_back(fd);
    bound_.push_back(address + ":" + std::to_string(port));
  }
}

void Peer::close_listeners() {
  for (int fd : listeners_)
    close(fd);
  listeners_.clear();
}

void Peer::close_connection() {
  {
    std::lock_guard guard(write_lock_);
    if (connection_ < 0) return;
    shutdown(connection_, SHUT_RDWR);
    close(connection_);
    connection_ = -1;
  }
  close_requested_ = false;
  on_closed();
}

void Peer::run() {
  static constexpr std::size_t READ_SIZE = 256 * 1024;
  std::vector<char> buffer(READ_SIZE);
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({wake_fd_, POLLIN, 0});
    for (int fd : listeners_)
      fds.push_back({fd, POLLIN, 0});
    const int connection = connection_;  // only this thread changes it
    if (connection >= 0) fds.push_back({connection, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("poll");
      return;
    }

    if (connection >= 0 && fds.back().revents != 0) {
      ssize_t n = read(connection, buffer.data(), buffer.size());
      const std::int64_t at = now_ns();
      if (n > 0) on_bytes(at, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN) || close_requested_) {
        close_connection();
      }
    }

    for (std::size_t i = 1; i <= listeners_.size(); ++i) {
      if (fds[i].revents == 0) continue;
      int fd = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      set_no_delay(fd);
      std::optional<std::string> rest;
      try {
        rest = on_accept(fd);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "fake %s: refused a connection: %s\n", name_.c_str(), e.what());
      }
      if (!rest) {
        close(fd);
        continue;
      }
      close_connection();
      {
        std::lock_guard guard(write_lock_);
        connection_ = fd;
      }
      if (!rest->empty()) on_bytes(now_ns(), *rest);
    }

    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      if (read(wake_fd_, &count, sizeof count) < 0) continue;
      std::lock_guard guard(command_lock_);
      const Command command = command_;
      if (command == Command::stop || command == Command::unlisten) {
        close_listeners();
        close_connection();
      } else if (command == Command::listen && listeners_.empty()) {
        bind_all();
      }
      command_ = Command::none;
      command_done_.notify_all();
      if (command == Command::stop) return;
    }
  }
}

FakeTouchPortal::FakeTouchPortal(std::uint16_t port)
    : Peer("Touch Portal", {{"127.0.0.1", port}}) {}

std::optional<std::int64_t> FakeTouchPortal::send(std::string_view line) {
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line);
  bytes.push_back('\n');
  return send_bytes(bytes);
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

}  // namespace qb_bench
