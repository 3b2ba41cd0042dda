// The fake Touch Portal and the fake QuellBox the plugin (or a relay) runs between, and the one
// loop that drives them all. There is one thread: the driver's. It writes every press and reads
// every frame itself, polling all the fakes' sockets (non-blocking) in one ppoll, and stamps
// each write just before it and each read just after it on one clock (wire.hpp's now_ns), so
// that a latency holds the subject's hops and no hand-over between the fakes' own threads.
#pragma once

#include <poll.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wire.hpp"

namespace qb_bench {

struct Received {
  std::int64_t at_ns;  // when the read that completed the message returned
  std::string text;
};

// Takes a message as it is read; true when it took it (it then does not reach the inbox).
// Measurements install one to stamp their own messages.
using Hook = std::function<bool(std::int64_t at_ns, const std::string& text)>;

// A listening peer with at most one connection at a time; a new connection replaces the old.
class Peer {
 public:
  Peer(std::string name, std::vector<std::pair<std::string, std::uint16_t>> addresses);
  virtual ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Binds every address; throws when none can be bound.
  void listen();
  // Closes the listening sockets and the connection: connections are then refused.
  void unlisten();
  std::vector<std::string> bound_addresses() const { return bound_; }

  // Messages no hook took, oldest first.
  std::deque<Received>& inbox() { return inbox_; }
  void set_hook(Hook hook) { hook_ = std::move(hook); }

  // The loop's side: the descriptors to poll, appended to `fds`, and the handling of their
  // results (the same slice of `fds`, in the same order).
  void add_poll_fds(std::vector<pollfd>& fds) const;
  void handle_poll(const pollfd* fds);

 protected:
  // The time just before the first write, or nothing when there is no connection. What the
  // socket does not take at once is written, in order, when it can take more.
  std::optional<std::int64_t> send_bytes(std::string_view bytes);
  // The handshake on a fresh connection (still blocking); the bytes read past it, or nothing
  // to refuse the connection.
  virtual std::optional<std::string> on_accept(int fd) = 0;
  virtual void on_bytes(std::int64_t at_ns, std::string_view bytes) = 0;
  virtual void on_closed() = 0;
  // Hands a whole message to the hook or the inbox.
  void deliver(std::int64_t at_ns, std::string text);
  // Drop the connection once the current read has been handled.
  void request_close() { close_requested_ = true; }

 private:
  void accept_from(int listener);
  void read_connection();
  void write_pending();
  void close_connection();

  std::string name_;
  std::vector<std::pair<std::string, std::uint16_t>> addresses_;
  std::vector<std::string> bound_;
  std::vector<int> listeners_;
  int connection_ = -1;
  bool close_requested_ = false;
  std::string unsent_;  // bytes the socket did not take yet
  Hook hook_;
  std::deque<Received> inbox_;
};

// Touch Portal's side: newline-terminated JSON lines on 127.0.0.1:12136.
class FakeTouchPortal final : public Peer {
 public:
  explicit FakeTouchPortal(std::uint16_t port);
  // Writes one line (the newline is added); the time just before the write.
  std::optional<std::int64_t> send(std::string_view line);

 private:
  std::optional<std::string> on_accept(int fd) override;
  void on_bytes(std::int64_t at_ns, std::string_view bytes) override;
  void on_closed() override { lines_ = {}; }
  LineSplitter lines_;
  std::string line_;  // reused for every line sent
};

// QuellBox's side: a WebSocket server on 127.0.0.1 and ::1, port 3492, text frames of JSON.
class FakeQuellBox final : public Peer {
 public:
  explicit FakeQuellBox(std::uint16_t port);
  // Writes one text frame; the time just before the write.
  std::optional<std::int64_t> send(std::string_view text);

 private:
  std::optional<std::string> on_accept(int fd) override;
  void on_bytes(std::int64_t at_ns, std::string_view bytes) override;
  void on_closed() override { frames_ = {}; }
  ws::Decoder frames_;
};

// The loop over every peer of the run. Nothing moves between its calls: the peers read and
// write only inside them.
class Stage {
 public:
  void add(Peer& peer) { peers_.push_back(&peer); }

  // Serves every peer until `done()` or the deadline (now_ns() time); true when done. With
  // `watch_fd`, also returns once that descriptor is readable, stamping when in `*ready_at`.
  bool run_until(std::int64_t deadline_ns, const std::function<bool()>& done = {},
                 int watch_fd = -1, std::int64_t* ready_at = nullptr);
  // One pass over what is ready now, without waiting.
  void turn() { run_until(0); }
  // The first message in `peer`'s inbox that `match` accepts, dropping those before it, while
  // serving every peer; nothing after `timeout_ns`.
  std::optional<Received> wait_for(Peer& peer, const std::function<bool(const std::string&)>& match,
                                   std::int64_t timeout_ns);

 private:
  std::vector<Peer*> peers_;
  std::vector<pollfd> fds_;
};

}  // namespace qb_bench
