// Every socket operation runs on the one io thread; the test thread posts to it and waits on
// the recorded frames and counters.
#include "scripted_quellbox.hpp"

#include <array>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace testing_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace ws_frame {

// The length picks the form: under 126 it fits in the second byte, up to 0xffff it follows a 126
// as two bytes, above that it follows a 127 as eight, high byte first. A final text frame of 300
// bytes starts 0x81, 126, 0x01, 0x2c. The length is only declared, so the payload sent may be
// shorter.
std::string header(Opcode opcode, std::uint64_t declared_length, bool fin) {
  std::string bytes;
  bytes += static_cast<char>((fin ? 0x80 : 0x00) | opcode);
  if (declared_length < 126) {
    bytes += static_cast<char>(declared_length);
  } else if (declared_length <= 0xffff) {
    bytes += static_cast<char>(126);
    bytes += static_cast<char>(declared_length >> 8);
    bytes += static_cast<char>(declared_length & 0xff);
  } else {
    bytes += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8)
      bytes += static_cast<char>((declared_length >> shift) & 0xff);
  }
  return bytes;
}

std::string make(Opcode opcode, std::string_view payload, bool fin) {
  return header(opcode, payload.size(), fin) + std::string(payload);
}

}  // namespace ws_frame

struct ScriptedQuellBox::Impl {
  class Session;

  // The port is set and the first accept queued before the thread starts, so port() can read it
  // without the lock.
  Impl() : acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port = acceptor.local_endpoint().port();
    accept();
    thread = std::thread([this] { io.run(); });
  }

  ~Impl() {
    // Sockets belong to the io thread, so teardown is posted there. Closing the acceptor and the
    // sessions aborts their pending operations, and releasing the work guard lets run() return
    // once those handlers are done; without it join() would block for good.
    asio::post(io, [this] {
      error_code ignored;
      acceptor.close(ignored);
      drop_sessions();
      work.reset();
    });
    thread.join();
  }

  // --- io thread ---
  void accept();
  void drop_sessions();
  void record_gone();

  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::thread thread;
  std::list<std::shared_ptr<Session>> sessions;  // io thread only
  std::weak_ptr<Session> newest_open;            // io thread only

  // guarded by mutex
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<Step, int>> steps;  // each step and how many connections it is for
  std::deque<std::string> frames;
  std::vector<std::string> pongs;
  int accepts = 0;
  int handshakes = 0;
  int gone = 0;
};

// Goes from the handshake to the scripted bytes to the read loop; a failed handshake, write or
// read ends in drop(). Pending handlers hold a shared pointer, so the session outlives its place
// in the server's list until they have run.
class ScriptedQuellBox::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Impl& server, tcp::socket socket, Step step)
      : server_(server), ws_(std::move(socket)), step_(std::move(step)) {}

  void start() {
    if (!step_.answer_handshake) return swallow();
    // Captures plain this because the stream that stores the callback is a member of the session;
    // a shared pointer here would form a cycle. Pongs are recorded even when the step has record
    // off.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      std::lock_guard lock(server_.mutex);
      server_.pongs.emplace_back(payload.data(), payload.size());
      server_.changed.notify_all();
    });
    ws_.async_accept([self = shared_from_this()](const error_code& ec) { self->on_accept(ec); });
  }

  // Two writes on one socket must not overlap, so bytes wait in the outbox and go out one string
  // at a time, in order.
  void send_raw(std::string bytes) {
    if (ended_) return;
    outbox_.push_back(std::move(bytes));
    if (!writing_) write_next();
  }

  void drop() {
    // Closing the socket aborts the pending operation, whose handler calls drop() again; this
    // check keeps gone at one per connection.
    if (ended_) return;
    error_code ignored;
    // With a linger time of zero, close() sends a reset instead of a FIN.
    ws_.next_layer().set_option(asio::socket_base::linger(true, 0), ignored);
    ws_.next_layer().close(ignored);
    end();
  }

  bool open() const { return accepted_ && !ended_; }

 private:
  void on_accept(const error_code& ec) {
    if (ec) return drop();
    accepted_ = true;
    {
      std::lock_guard lock(server_.mutex);
      ++server_.handshakes;
      server_.changed.notify_all();
    }
    // A test woken by the handshake count may call send_raw() at once, but that is posted to this
    // thread and runs after this handler, behind the scripted bytes.
    server_.newest_open = weak_from_this();
    if (!step_.bytes.empty()) send_raw(std::move(step_.bytes));
    if (!writing_) after_script();
  }

  void write_next() {
    writing_ = true;
    // The handler shares ownership of the string, which must outlive the asynchronous write.
    // Writing to the next layer bypasses Beast's framing, so malformed frames go out unchanged.
    auto bytes = std::make_shared<std::string>(std::move(outbox_.front()));
    outbox_.pop_front();
    asio::async_write(ws_.next_layer(), asio::buffer(*bytes),
                      [self = shared_from_this(), bytes](const error_code& ec, std::size_t) {
                        self->writing_ = false;
                        if (ec) return self->drop();
                        if (!self->outbox_.empty()) return self->write_next();
                        // A later send_raw() also ends here; calling after_script() again would
                        // start a second read beside the pending one.
                        if (!self->scripted_) self->after_script();
                      });
  }

  // The scripted bytes are out: what the step does next.
  void after_script() {
    scripted_ = true;
    switch (step_.then) {
      case Step::Then::keep:
        return read();
      case Step::Then::close: {
        error_code ignored;
        // Only the sending side is shut, so the plugin's frames can still arrive; the session is
        // dropped when the read fails.
        ws_.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
        return read();
      }
    }
  }

  void read() {
    // Completes with one whole message, its fragments joined. A close frame from the plugin comes
    // back as an error.
    ws_.async_read(buffer_, [self = shared_from_this()](const error_code& ec, std::size_t) {
      if (ec) return self->drop();
      if (self->ws_.got_text() && self->step_.record) {
        std::lock_guard lock(self->server_.mutex);
        self->server_.frames.push_back(beast::buffers_to_string(self->buffer_.cdata()));
        self->server_.changed.notify_all();
      }
      // Reads append to the buffer, so without this the next frame would be recorded with the old
      // text in front.
      self->buffer_.clear();
      self->read();
    });
  }

  // Reads and forgets raw bytes, only to notice when the plugin goes.
  void swallow() {
    ws_.next_layer().async_read_some(
        asio::buffer(scratch_), [self = shared_from_this()](const error_code& ec, std::size_t) {
          if (ec) return self->drop();
          self->swallow();
        });
  }

  void end() {
    ended_ = true;
    server_.record_gone();
  }

  Impl& server_;
  websocket::stream<tcp::socket> ws_;
  Step step_;
  beast::flat_buffer buffer_;
  std::array<char, 4096> scratch_{};
  std::deque<std::string> outbox_;
  bool writing_ = false;
  bool accepted_ = false;
  bool scripted_ = false;
  bool ended_ = false;
};

void ScriptedQuellBox::Impl::accept() {
  acceptor.async_accept([this](const error_code& ec, tcp::socket socket) {
    // Closing the acceptor in the destructor leads here, and not accepting again lets run()
    // finish. After other errors the server goes on accepting.
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      Step step;
      {
        std::lock_guard lock(mutex);
        ++accepts;
        if (!steps.empty()) {
          step = steps.front().first;
          // One entry from repeat(step, 3) serves three connections, its count going 2, 1, 0, and
          // is then removed.
          if (--steps.front().second == 0) steps.pop_front();
        }
        changed.notify_all();
      }
      // Sessions that have ended stay referenced by their pending handlers only.
      sessions.remove_if([](const std::shared_ptr<Session>& s) { return s.use_count() == 1; });
      sessions.push_back(std::make_shared<Session>(*this, std::move(socket), std::move(step)));
      // Comes after the push because start() needs a shared pointer that already owns the session.
      sessions.back()->start();
    }
    accept();
  });
}

void ScriptedQuellBox::Impl::drop_sessions() {
  for (auto& session : sessions)
    session->drop();
  sessions.clear();
}

// Locks the mutex, which isn't recursive, so nobody may hold it while dropping a session.
void ScriptedQuellBox::Impl::record_gone() {
  std::lock_guard lock(mutex);
  ++gone;
  changed.notify_all();
}

ScriptedQuellBox::ScriptedQuellBox() : impl_(std::make_unique<Impl>()) {}
ScriptedQuellBox::~ScriptedQuellBox() = default;

std::uint16_t ScriptedQuellBox::port() const {
  return impl_->port;
}

void ScriptedQuellBox::script(std::vector<Step> steps) {
  std::lock_guard lock(impl_->mutex);
  for (auto& step : steps)
    impl_->steps.emplace_back(std::move(step), 1);
}

void ScriptedQuellBox::repeat(Step step, int times) {
  // A count of zero would drop to -1 at the first connection, miss the test for zero and stay at
  // the front of the script.
  if (times <= 0) return;
  std::lock_guard lock(impl_->mutex);
  impl_->steps.emplace_back(std::move(step), times);
}

int ScriptedQuellBox::accepts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepts;
}

int ScriptedQuellBox::handshakes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->handshakes;
}

int ScriptedQuellBox::gone() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->gone;
}

// Here n is a total since the server started, not a number of new handshakes, so a total already
// reached returns at once.
bool ScriptedQuellBox::wait_for_handshakes(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->handshakes >= n; });
}

bool ScriptedQuellBox::wait_for_accepts(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->accepts >= n; });
}

bool ScriptedQuellBox::wait_for_gone(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->gone >= n; });
}

std::vector<std::string> ScriptedQuellBox::pongs() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pongs;
}

// All recorded connections share one queue, so frames left unread from an earlier connection come
// out first.
std::optional<std::string> ScriptedQuellBox::read_frame(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->changed.wait_for(lock, timeout, [&] { return !impl_->frames.empty(); }))
    return std::nullopt;
  std::string frame = std::move(impl_->frames.front());
  impl_->frames.pop_front();
  return frame;
}

std::vector<std::string> ScriptedQuellBox::drain() {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> all(std::make_move_iterator(impl_->frames.begin()),
                               std::make_move_iterator(impl_->frames.end()));
  impl_->frames.clear();
  return all;
}

void ScriptedQuellBox::send_raw(std::string bytes) {
  // The plain pointer stays valid because the destructor's own post queues behind this one and the
  // thread is joined before the Impl goes.
  asio::post(impl_->io, [impl = impl_.get(), bytes = std::move(bytes)]() mutable {
    // If the newest connection has ended, the bytes are discarded, even when an older one is open.
    if (auto session = impl->newest_open.lock(); session && session->open())
      session->send_raw(std::move(bytes));
  });
}

// Returns before the connections are dropped; wait_for_gone() tells when they are. The acceptor
// stays open for new ones.
void ScriptedQuellBox::drop_all() {
  asio::post(impl_->io, [impl = impl_.get()] { impl->drop_sessions(); });
}

}  // namespace testing_support
