// Everything that touches a socket runs on the one io thread; the test thread posts to it and
// reads what it recorded under the mutex.
#include "fake_quellbox.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <sstream>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "io_thread.hpp"
#include "loopback/listener.hpp"

namespace testing_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Text, binary and close go through the WebSocket stream; raw bytes bypass it and reach the client
// unframed. A close has no payload.
struct Outgoing {
  enum class Kind { text, binary, close, raw } kind;
  std::string payload;
};

// A TCP reset instead of a FIN when the socket closes.
void reset_on_close(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
}

}  // namespace

// The listener, the client and the hanging connections have no lock, because they are touched on
// the io thread alone. The members after the mutex are shared with the test thread and need it.
struct FakeQuellBox::Impl {
  class Session;
  // A connection whose handshake is left unanswered, held open until one side ends it.
  struct Hanging {
    explicit Hanging(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::array<char, 1024> scratch{};
    // Tells our own drop from a client that gave up, since both end the pending read with an
    // error.
    bool dropped_by_us = false;
  };

  explicit Impl(std::uint16_t port) : port_(port) {
    try {
      io_.run([this] { listen(); });
    } catch (...) {
      // When a constructor throws, its destructor does not run, so the io thread has to be
      // finished here.
      io_.finish([] {});
      throw;
    }
  }

  ~Impl() {
    // The sockets are closed on the io thread, as part of finishing it, before the members are
    // destroyed.
    io_.finish([this] { stop_all(); });
  }

  template <class F>
  void run_sync(F f) {
    io_.run(std::move(f));
  }

  template <class F>
  void run_async(F f) {
    io_.post(std::move(f));
  }

  // ---- io thread ----
  void listen();
  void accepted(tcp::socket socket);
  void stop_all();
  void hang(tcp::socket socket);
  void hold(const std::shared_ptr<Hanging>& held);
  void drop_hanging(bool reset);
  void client_answered(const std::shared_ptr<Session>& session);
  void handshake_completed(bool still_current);
  void client_gone(const Session* session);
  void send_to_client(Outgoing message);
  void drop_current_client();
  Step next_step();
  void record_gone();

  template <class Predicate>
  bool wait(std::chrono::milliseconds timeout, Predicate ready) {
    // The predicate runs with the mutex held, so it may read the guarded members but must not lock
    // the mutex again.
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, ready);
  }

  IoThread io_;  // first in, last out: the sockets below belong to it
  // Atomic because port() reads it on the test thread without the mutex, while listen() writes it
  // on the io thread.
  std::atomic<std::uint16_t> port_;
  loopback::Listener listener_{io_.context()};
  // The session answered last. It is set before the handshake completes, so it can exist while
  // client_present_ is still false.
  std::shared_ptr<Session> client_;
  std::list<std::shared_ptr<Hanging>> hanging_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> frames_;
  std::deque<std::pair<Step, int>> steps_;  // each step and how many connections it is for
  std::vector<std::string> pongs_;
  // For each pong, how many recorded texts had arrived before it; entry i belongs to pong i.
  std::vector<std::size_t> pong_positions_;
  std::size_t texts_received_ = 0;
  int connections_ = 0;
  int tcp_accepts_ = 0;
  int abandoned_ = 0;
  int gone_ = 0;
  bool client_present_ = false;
  bool hang_handshake_ = false;
  bool unresponsive_ = false;
  std::string last_request_;
  std::optional<int> last_close_code_;
};

// Each pending operation holds a shared pointer to its session, so a session that was replaced or
// dropped lives until its last handler has run.
class FakeQuellBox::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Impl& server, tcp::socket socket, Step step)
      : server_(server), ws_(std::move(socket)), step_(std::move(step)) {}

  void start() {
    // The callback is stored inside the session's own stream, so it takes a plain this: a shared
    // pointer here would keep the session alive for good.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      std::lock_guard lock(server_.mutex_);
      server_.pongs_.emplace_back(payload.data(), payload.size());
      server_.pong_positions_.push_back(server_.texts_received_);
      server_.cv_.notify_all();
    });
    // The request is read separately from the accept, so that it can be recorded and the session
    // made current before the answer goes out.
    http::async_read(
        ws_.next_layer(), buffer_, request_,
        [self = shared_from_this()](const error_code& ec, std::size_t) { self->on_request(ec); });
  }

  // Messages queued before the handshake completes wait in the outbox. After it, a write starts
  // here only if none is running, since the stream allows one at a time; on_written() takes the
  // rest in order.
  void enqueue(Outgoing message) {
    if (dropped_) return;
    outbox_.push_back(std::move(message));
    if (accepted_ && !writing_) write_next();
  }

  void drop() {
    if (dropped_) return;
    // The flag makes a second drop do nothing, so a connection counts once as gone. Handlers still
    // pending after the close also check it and stop.
    dropped_ = true;
    error_code ignored;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    ws_.next_layer().close(ignored);
    server_.record_gone();
  }

  void reset() {
    reset_on_close(ws_.next_layer());
    drop();
  }

  // The read already under way is not cancelled, so one more message is still received and
  // recorded before reading stops.
  void pause_reading() { paused_ = true; }

  void resume_reading() {
    paused_ = false;
    // If no message arrived during the pause, the earlier read is still pending, and starting
    // another would put two reads on the stream at once.
    if (!read_stopped_) return;
    read_stopped_ = false;
    read();
  }

 private:
  void on_request(const error_code& ec) {
    if (dropped_) return;
    if (ec) return drop();
    {
      std::ostringstream text;
      text << request_.base();
      std::lock_guard lock(server_.mutex_);
      server_.last_request_ = text.str();
    }
    // The client counts as connected as soon as it has the answer, possibly before this side
    // hears that the answer went out: frames sent from now on wait here for the handshake.
    server_.client_answered(shared_from_this());
    // The request has already been taken off the socket, so the accept gets it as an argument. It
    // is a member because it must last until the accept is done.
    ws_.async_accept(request_,
                     [self = shared_from_this()](const error_code& e) { self->on_accept(e); });
  }

  void on_accept(const error_code& ec) {
    // A client dropped just after its answer went out has still completed a handshake.
    if (!ec) server_.handshake_completed(!dropped_);
    if (dropped_) return;
    if (ec) {
      server_.client_gone(this);
      drop();
      return;
    }
    accepted_ = true;
    // The scripted bytes go out first, and nothing is read before they are out: reading could
    // make the stream write (a pong, a close) in the middle of them.
    scripting_ = !step_.bytes.empty();
    // The front of the queue, because frames may have been enqueued while the handshake was still
    // running.
    if (scripting_) outbox_.push_front({Outgoing::Kind::raw, std::move(step_.bytes)});
    if (!outbox_.empty()) write_next();
    // With a script, on_written() calls after_script() instead, once the whole outbox is empty.
    if (!scripting_) after_script();
  }

  // The scripted bytes are out: what the step does next.
  void after_script() {
    scripting_ = false;
    if (step_.then == Step::Then::close) {
      error_code ignored;
      // This ends just the sending direction. The session goes on reading, so it still notices
      // when the client leaves.
      ws_.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
    }
    bool unresponsive = false;
    {
      std::lock_guard lock(server_.mutex_);
      // The setting is looked up once per connection at this point; changing it later affects
      // connections that have yet to get here.
      unresponsive = server_.unresponsive_;
    }
    if (unresponsive) {
      swallow();
    } else {
      read();
    }
  }

  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](const error_code& ec, std::size_t) {
      self->on_read(ec);
    });
  }

  void on_read(const error_code& ec) {
    if (ec) {
      // The client finished a proper closing handshake, so there is a close code to keep. A
      // connection that simply breaks leaves the last code as it was.
      if (ec == websocket::error::closed) {
        std::lock_guard lock(server_.mutex_);
        server_.last_close_code_ = ws_.reason().code;
      }
      server_.client_gone(this);
      drop();
      return;
    }
    // Binary messages are read but not recorded, and neither are texts on a connection whose step
    // turns recording off.
    if (ws_.got_text() && step_.record) {
      std::lock_guard lock(server_.mutex_);
      server_.frames_.push_back(beast::buffers_to_string(buffer_.cdata()));
      ++server_.texts_received_;
      server_.cv_.notify_all();
    }
    // A read appends to the buffer, so without this the next frame would begin with the text of
    // the previous one.
    buffer_.clear();
    if (paused_) {
      read_stopped_ = true;
      return;
    }
    read();
  }

  // Reads raw bytes without answering anything, only to notice when the client goes.
  void swallow() {
    // Reading below the WebSocket layer means that pings and close frames are not recognized and
    // so get no answer.
    ws_.next_layer().async_read_some(
        asio::buffer(scratch_), [self = shared_from_this()](const error_code& ec, std::size_t) {
          if (ec) {
            self->server_.client_gone(self.get());
            self->drop();
          } else {
            self->swallow();
          }
        });
  }

  void write_next() {
    writing_ = true;
    // The message stays at the front of the outbox until on_written(), because the write uses its
    // payload without copying it. Adding to the end of a deque leaves this reference valid.
    auto& message = outbox_.front();
    auto done = [self = shared_from_this()](const error_code& ec, std::size_t = 0) {
      self->on_written(ec);
    };
    switch (message.kind) {
      case Outgoing::Kind::text:
        ws_.text(true);
        ws_.async_write(asio::buffer(message.payload), done);
        break;
      case Outgoing::Kind::binary:
        ws_.binary(true);
        ws_.async_write(asio::buffer(message.payload), done);
        break;
      case Outgoing::Kind::close:
        ws_.async_close(websocket::close_code::normal, done);
        break;
      case Outgoing::Kind::raw:
        asio::async_write(ws_.next_layer(), asio::buffer(message.payload), done);
        break;
    }
  }

  void on_written(const error_code& ec) {
    writing_ = false;
    // The kind has to be read before the message is popped.
    const bool raw = outbox_.front().kind == Outgoing::Kind::raw;
    outbox_.pop_front();
    if (dropped_) return;
    if (ec) {
      // Nothing reads yet while the script is going out, so nothing else notices the end.
      if (raw) {
        server_.client_gone(this);
        reset();
      }
      return;
    }
    if (!outbox_.empty()) return write_next();
    if (scripting_) after_script();
  }

  Impl& server_;
  websocket::stream<tcp::socket> ws_;
  Step step_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  std::array<char, 1024> scratch_{};
  std::deque<Outgoing> outbox_;
  bool accepted_ = false;
  bool writing_ = false;
  bool scripting_ = false;
  bool dropped_ = false;
  bool paused_ = false;
  bool read_stopped_ = false;  // paused after a read
};

void FakeQuellBox::Impl::listen() {
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port_.load());
  if (const auto ec = listener_.listen(endpoint)) throw boost::system::system_error(ec);
  // With port 0 the system picks a free one. Storing the real port lets start() after stop()
  // listen where clients already look.
  port_ = listener_.endpoint().port();
  listener_.accept_each([this](tcp::socket socket) { accepted(std::move(socket)); });
}

void FakeQuellBox::Impl::accepted(tcp::socket socket) {
  bool hang_handshake = false;
  Step step;
  {
    std::lock_guard lock(mutex_);
    ++tcp_accepts_;
    hang_handshake = hang_handshake_;
    // A step is used up by each accepted TCP connection, also by one that hangs because of
    // set_handshake_hang().
    step = next_step();
    cv_.notify_all();
  }
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (hang_handshake || !step.answer_handshake) {
    hang(std::move(socket));
  } else {
    std::make_shared<Session>(*this, std::move(socket), std::move(step))->start();
  }
}

// Under the mutex.
Step FakeQuellBox::Impl::next_step() {
  // Without a script a connection gets the default step. An entry with count 3 serves three
  // connections, going 2, 1, 0, and is then removed.
  if (steps_.empty()) return {};
  Step step = steps_.front().first;
  if (--steps_.front().second == 0) steps_.pop_front();
  return step;
}

void FakeQuellBox::Impl::hang(tcp::socket socket) {
  auto held = std::make_shared<Hanging>(std::move(socket));
  hanging_.push_back(held);
  hold(held);
}

// Reads and ignores the handshake request; the read ends when the client gives up.
void FakeQuellBox::Impl::hold(const std::shared_ptr<Hanging>& held) {
  // The handler holds its own pointer, so the connection and its scratch buffer survive being
  // cleared from the list while a read is pending.
  held->socket.async_read_some(asio::buffer(held->scratch),
                               [this, held](const error_code& ec, std::size_t) {
                                 if (!ec) return hold(held);
                                 {
                                   std::lock_guard lock(mutex_);
                                   if (!held->dropped_by_us) ++abandoned_;
                                   ++gone_;
                                   cv_.notify_all();
                                 }
                                 hanging_.remove(held);
                               });
}

void FakeQuellBox::Impl::drop_hanging(bool reset) {
  for (auto& held : hanging_) {
    // Closing the socket ends the pending read in hold(), whose handler then counts the connection
    // as gone; the flag keeps it out of the abandoned handshakes.
    held->dropped_by_us = true;
    if (reset) reset_on_close(held->socket);
    error_code ignored;
    held->socket.close(ignored);
  }
  hanging_.clear();
}

void FakeQuellBox::Impl::stop_all() {
  // The listener closes first, so that no new connection is accepted while the existing ones are
  // dropped.
  listener_.close();
  drop_current_client();
  drop_hanging(false);
}

void FakeQuellBox::Impl::client_answered(const std::shared_ptr<Session>& session) {
  // The new session takes the place before the old one is dropped. If a handler of the old one
  // calls client_gone() afterwards, it no longer matches and cannot mark the new client as absent.
  auto previous = std::exchange(client_, session);
  if (previous) previous->drop();
}

void FakeQuellBox::Impl::handshake_completed(bool still_current) {
  std::lock_guard lock(mutex_);
  ++connections_;
  if (still_current) client_present_ = true;
  cv_.notify_all();
}

void FakeQuellBox::Impl::client_gone(const Session* session) {
  // A session that has been replaced must not clear its successor.
  if (client_.get() != session) return;
  client_.reset();
  std::lock_guard lock(mutex_);
  client_present_ = false;
  cv_.notify_all();
}

void FakeQuellBox::Impl::send_to_client(Outgoing message) {
  // Without a client the message is discarded, not kept for the next connection.
  if (client_) client_->enqueue(std::move(message));
}

void FakeQuellBox::Impl::drop_current_client() {
  if (!client_) return;
  client_->drop();
  client_gone(client_.get());
}

void FakeQuellBox::Impl::record_gone() {
  std::lock_guard lock(mutex_);
  ++gone_;
  cv_.notify_all();
}

// ---- FakeQuellBox --------------------------------------------------------------------------

FakeQuellBox::FakeQuellBox(std::uint16_t port) : impl_(std::make_unique<Impl>(port)) {}

FakeQuellBox::~FakeQuellBox() = default;

std::uint16_t FakeQuellBox::port() const {
  return impl_->port_;
}

bool FakeQuellBox::wait_for_client(std::chrono::milliseconds timeout) {
  return impl_->wait(timeout, [this] { return impl_->client_present_; });
}

int FakeQuellBox::connections() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->connections_;
}

std::optional<std::string> FakeQuellBox::read_frame(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex_);
  // On timeout the result is empty, which a test comparing it with an expected frame sees as a
  // mismatch.
  if (!impl_->cv_.wait_for(lock, timeout, [this] { return !impl_->frames_.empty(); })) {
    return std::nullopt;
  }
  auto frame = std::move(impl_->frames_.front());
  impl_->frames_.pop_front();
  return frame;
}

std::vector<std::string> FakeQuellBox::drain() {
  // This does not wait: it returns the frames recorded so far, possibly none.
  std::lock_guard lock(impl_->mutex_);
  std::vector<std::string> frames(std::make_move_iterator(impl_->frames_.begin()),
                                  std::make_move_iterator(impl_->frames_.end()));
  impl_->frames_.clear();
  return frames;
}

void FakeQuellBox::send_text(std::string_view text) {
  impl_->run_async(
      [impl = impl_.get(), message = Outgoing{Outgoing::Kind::text, std::string(text)}] {
        impl->send_to_client(message);
      });
}

void FakeQuellBox::send_binary(std::string_view bytes) {
  impl_->run_async(
      [impl = impl_.get(), message = Outgoing{Outgoing::Kind::binary, std::string(bytes)}] {
        impl->send_to_client(message);
      });
}

void FakeQuellBox::send_raw(std::string bytes) {
  impl_->run_async(
      [impl = impl_.get(), message = Outgoing{Outgoing::Kind::raw, std::move(bytes)}]() mutable {
        impl->send_to_client(std::move(message));
      });
}

void FakeQuellBox::close_client() {
  // The close goes through the outbox like a frame, so messages queued before it are sent first.
  impl_->run_async([impl = impl_.get()] { impl->send_to_client({Outgoing::Kind::close, {}}); });
}

void FakeQuellBox::drop_client() {
  impl_->run_async([impl = impl_.get()] { impl->drop_current_client(); });
}

void FakeQuellBox::drop_all() {
  impl_->run_async([impl = impl_.get()] {
    if (impl->client_) {
      impl->client_->reset();
      impl->client_gone(impl->client_.get());
    }
    impl->drop_hanging(true);
  });
}

bool FakeQuellBox::wait_for_client_gone(std::chrono::milliseconds timeout) {
  // This also holds when no client has connected yet, so wait for the client first where that
  // matters.
  return impl_->wait(timeout, [this] { return !impl_->client_present_; });
}

void FakeQuellBox::stop() {
  // Recorded frames, counters and remaining steps survive a stop, and so does the port.
  impl_->run_sync([impl = impl_.get()] { impl->stop_all(); });
}

void FakeQuellBox::start() {
  impl_->run_sync([impl = impl_.get()] {
    // Starting a server that is already listening does nothing.
    if (!impl->listener_.is_open()) impl->listen();
  });
}

void FakeQuellBox::set_handshake_hang(bool on) {
  std::lock_guard lock(impl_->mutex_);
  impl_->hang_handshake_ = on;
}

void FakeQuellBox::set_unresponsive(bool on) {
  std::lock_guard lock(impl_->mutex_);
  impl_->unresponsive_ = on;
}

void FakeQuellBox::script(std::vector<Step> steps) {
  std::lock_guard lock(impl_->mutex_);
  for (auto& step : steps)
    impl_->steps_.emplace_back(std::move(step), 1);
}

void FakeQuellBox::repeat(Step step, int times) {
  // A count of zero would go to -1 on first use and miss the check for 0, so the entry would stay
  // at the front of the queue.
  if (times <= 0) return;
  std::lock_guard lock(impl_->mutex_);
  impl_->steps_.emplace_back(std::move(step), times);
}

int FakeQuellBox::tcp_accepts() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->tcp_accepts_;
}

int FakeQuellBox::abandoned_handshakes() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->abandoned_;
}

int FakeQuellBox::gone() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->gone_;
}

bool FakeQuellBox::wait_for_connections(int n, std::chrono::milliseconds timeout) {
  // The number is a total since construction, not a count from this call on. After one connection,
  // waiting for a reconnect takes n = 2.
  return impl_->wait(timeout, [this, n] { return impl_->connections_ >= n; });
}

bool FakeQuellBox::wait_for_gone(int n, std::chrono::milliseconds timeout) {
  return impl_->wait(timeout, [this, n] { return impl_->gone_ >= n; });
}

std::vector<std::string> FakeQuellBox::pongs() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->pongs_;
}

std::vector<std::size_t> FakeQuellBox::pong_positions() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->pong_positions_;
}

void FakeQuellBox::pause_reading() {
  impl_->run_sync([impl = impl_.get()] {
    // The pause belongs to the current session: without a client it has no effect, and the next
    // connection starts out reading.
    if (impl->client_) impl->client_->pause_reading();
  });
}

void FakeQuellBox::resume_reading() {
  impl_->run_sync([impl = impl_.get()] {
    if (impl->client_) impl->client_->resume_reading();
  });
}

std::string FakeQuellBox::last_handshake_request() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->last_request_;
}

std::optional<int> FakeQuellBox::last_close_code() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->last_close_code_;
}

}  // namespace testing_support
