// The fake Touch Portal and the fake QuellBox the plugin (or the baseline relay) runs between.
// Each has one thread that accepts and reads, stamping every read with the clock as soon as it
// returns; the driver writes from its own thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "wire.hpp"

namespace qb_bench {

struct Received {
  std::int64_t at_ns;  // when the read that completed the message returned
  std::string text;
};

// Messages no hook took, for the driver to wait on.
class Inbox {
 public:
  void push(Received message);
  // The first message that `match` accepts, dropping those before it; nothing after `timeout`.
  std::optional<Received> wait_for(const std::function<bool(const std::string&)>& match,
                                   std::chrono::milliseconds timeout);
  void clear();

 private:
  std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<Received> messages_;
};

// Counts completions reported from a peer's thread; the driver waits for a number of them.
class Completion {
 public:
  void add();
  // True once `target` completions were reported, false after `timeout`.
  bool wait(std::int64_t target, std::chrono::milliseconds timeout);
  std::int64_t count();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::int64_t count_ = 0;
  std::int64_t waiting_for_ = -1;
};

// Runs on the peer's thread for each message; true when it took the message (it then does
// not reach the inbox). Measurements install one to stamp their messages without a hand-off.
using Hook = std::function<bool(std::int64_t at_ns, const std::string& text)>;

// A listening peer with at most one connection at a time; a new connection replaces the old.
class Peer {
 public:
  Peer(std::string name, std::vector<std::pair<std::string, std::uint16_t>> addresses);
  virtual ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Binds and starts the thread; throws when no address can be bound.
  void start();
  void stop();
  // Closes the listening sockets and the connection (connections are then refused), or binds
  // again. Returns once the peer's thread has done it.
  void set_listening(bool listening);
  std::vector<std::string> bound_addresses() const { return bound_; }

  Inbox& inbox() { return inbox_; }
  void set_hook(Hook hook);

 protected:
  // The time just before the write, or nothing when there is no connection.
  std::optional<std::int64_t> send_bytes(std::string_view bytes);
  // Peer thread: the handshake on a fresh connection; the bytes read past it, or nothing to
  // refuse the connection.
  virtual std::optional<std::string> on_accept(int fd) = 0;
  virtual void on_bytes(std::int64_t at_ns, std::string_view bytes) = 0;
  virtual void on_closed() = 0;
  // Peer thread: hands a whole message to the hook or the inbox.
  void deliver(std::int64_t at_ns, std::string text);
  // Peer thread: drop the connection once the current read has been handled.
  void request_close() { close_requested_ = true; }

 private:
  enum class Command { none, stop, listen, unlisten };
  void run();
  void bind_all();
  void close_listeners();
  void close_connection();
  void post(Command command);

  std::string name_;
  std::vector<std::pair<std::string, std::uint16_t>> addresses_;
  std::vector<std::string> bound_;
  std::vector<int> listeners_;  // peer thread, after start()
  int wake_fd_ = -1;
  std::thread thread_;
  bool close_requested_ = false;  // peer thread

  std::mutex command_lock_;
  std::condition_variable command_done_;
  Command command_ = Command::none;

  std::mutex write_lock_;  // guards connection_ against a replacement while the driver writes
  int connection_ = -1;    // written by the peer thread under write_lock_

  std::mutex hook_lock_;
  Hook hook_;
  Inbox inbox_;
};

// Touch Portal's side: newline-terminated JSON lines on 127.0.0.1:12136.
class FakeTouchPortal final : public Peer {
 public:
  explicit FakeTouchPortal(std::uint16_t port);
  ~FakeTouchPortal() override { stop(); }
  // Writes one line (the newline is added); the time just before the write.
  std::optional<std::int64_t> send(std::string_view line);

 private:
  std::optional<std::string> on_accept(int fd) override;
  void on_bytes(std::int64_t at_ns, std::string_view bytes) override;
  void on_closed() override { lines_ = {}; }
  LineSplitter lines_;
};

// QuellBox's side: a WebSocket server on 127.0.0.1 and ::1, port 3492, text frames of JSON.
class FakeQuellBox final : public Peer {
 public:
  explicit FakeQuellBox(std::uint16_t port);
  ~FakeQuellBox() override { stop(); }
  // Writes one text frame; the time just before the write.
  std::optional<std::int64_t> send(std::string_view text);

 private:
  std::optional<std::string> on_accept(int fd) override;
  void on_bytes(std::int64_t at_ns, std::string_view bytes) override;
  void on_closed() override { frames_ = {}; }
  ws::Decoder frames_;
};

}  // namespace qb_bench
