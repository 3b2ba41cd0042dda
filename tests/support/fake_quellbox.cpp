// Everything that touches a socket runs on the one io thread; the test thread posts to it and
// reads what it recorded under the mutex.
#include "fake_quellbox.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <list>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace testing_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

struct Outgoing {
  enum class Kind { text, binary, close } kind;
  std::string payload;
};

}  // namespace

struct FakeQuellBox::Impl {
  class Session;
  struct Hanging {
    explicit Hanging(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::array<char, 1024> scratch{};
    bool dropped_by_us = false;
  };

  explicit Impl(std::uint16_t port) : port_(port), work_(asio::make_work_guard(io_)) {
    thread_ = std::thread([this] { io_.run(); });
    try {
      run_sync([this] { listen(); });
    } catch (...) {
      work_.reset();
      io_.stop();
      thread_.join();
      throw;
    }
  }

  ~Impl() {
    try {
      run_sync([this] { stop_all(); });
    } catch (...) {
    }
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Runs `f` on the io thread and waits for it, passing on what it throws.
  template <class F>
  void run_sync(F f) {
    if (io_.get_executor().running_in_this_thread()) return f();
    std::promise<void> done;
    auto result = done.get_future();
    asio::post(io_, [&] {
      try {
        f();
        done.set_value();
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    });
    result.get();
  }

  template <class F>
  void run_async(F f) {
    asio::post(io_, std::move(f));
  }

  // ---- io thread ----
  void listen();
  void accept(unsigned generation);
  void stop_all();
  void hang(tcp::socket socket);
  void hold(const std::shared_ptr<Hanging>& held);
  void client_answered(const std::shared_ptr<Session>& session);
  void handshake_completed(bool still_current);
  void client_gone(const Session* session);
  void send_to_client(Outgoing message);
  void drop_current_client();

  template <class Predicate>
  bool wait(std::chrono::milliseconds timeout, Predicate ready) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, ready);
  }

  asio::io_context io_;
  std::atomic<std::uint16_t> port_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::optional<tcp::acceptor> acceptor_;
  unsigned acceptor_generation_ = 0;
  std::shared_ptr<Session> client_;
  std::list<std::shared_ptr<Hanging>> hanging_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> frames_;
  int connections_ = 0;
  int tcp_accepts_ = 0;
  int abandoned_ = 0;
  bool client_present_ = false;
  bool hang_handshake_ = false;
  bool unresponsive_ = false;
  std::string last_request_;
  std::optional<int> last_close_code_;
};

class FakeQuellBox::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Impl& server, tcp::socket socket) : server_(server), ws_(std::move(socket)) {}

  void start() {
    http::async_read(
        ws_.next_layer(), buffer_, request_,
        [self = shared_from_this()](const error_code& ec, std::size_t) { self->on_request(ec); });
  }

  void enqueue(Outgoing message) {
    if (dropped_) return;
    outbox_.push_back(std::move(message));
    if (accepted_ && !writing_) write_next();
  }

  void drop() {
    dropped_ = true;
    error_code ignored;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    ws_.next_layer().close(ignored);
  }

 private:
  void on_request(const error_code& ec) {
    if (ec || dropped_) return;
    {
      std::ostringstream text;
      text << request_.base();
      std::lock_guard lock(server_.mutex_);
      server_.last_request_ = text.str();
    }
    // The client counts as connected as soon as it has the answer, possibly before this side
    // hears that the answer went out: frames sent from now on wait here for the handshake.
    server_.client_answered(shared_from_this());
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
    if (!outbox_.empty()) write_next();
    bool unresponsive = false;
    {
      std::lock_guard lock(server_.mutex_);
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
      if (ec == websocket::error::closed) {
        std::lock_guard lock(server_.mutex_);
        server_.last_close_code_ = ws_.reason().code;
      }
      server_.client_gone(this);
      drop();
      return;
    }
    if (ws_.got_text()) {
      std::lock_guard lock(server_.mutex_);
      server_.frames_.push_back(beast::buffers_to_string(buffer_.cdata()));
      server_.cv_.notify_all();
    }
    buffer_.clear();
    read();
  }

  // Reads raw bytes without answering anything, only to notice when the client goes.
  void swallow() {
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
    }
  }

  void on_written(const error_code& ec) {
    writing_ = false;
    outbox_.pop_front();
    if (ec || dropped_) return;
    if (!outbox_.empty()) write_next();
  }

  Impl& server_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  std::array<char, 1024> scratch_{};
  std::deque<Outgoing> outbox_;
  bool accepted_ = false;
  bool writing_ = false;
  bool dropped_ = false;
};

void FakeQuellBox::Impl::listen() {
  tcp::acceptor acceptor(io_);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port_.load());
  acceptor.open(endpoint.protocol());
  // A restart binds the port again while the old connections may linger in TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  port_ = acceptor.local_endpoint().port();
  acceptor_.emplace(std::move(acceptor));
  accept(++acceptor_generation_);
}

void FakeQuellBox::Impl::accept(unsigned generation) {
  acceptor_->async_accept([this, generation](const error_code& ec, tcp::socket socket) {
    if (generation != acceptor_generation_) return;  // stopped since
    if (!ec) {
      bool hang_handshake = false;
      {
        std::lock_guard lock(mutex_);
        ++tcp_accepts_;
        hang_handshake = hang_handshake_;
      }
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      if (hang_handshake) {
        hang(std::move(socket));
      } else {
        std::make_shared<Session>(*this, std::move(socket))->start();
      }
    }
    accept(generation);
  });
}

void FakeQuellBox::Impl::hang(tcp::socket socket) {
  auto held = std::make_shared<Hanging>(std::move(socket));
  hanging_.push_back(held);
  hold(held);
}

// Reads and ignores the handshake request; the read ends when the client gives up.
void FakeQuellBox::Impl::hold(const std::shared_ptr<Hanging>& held) {
  held->socket.async_read_some(asio::buffer(held->scratch),
                               [this, held](const error_code& ec, std::size_t) {
                                 if (!ec) return hold(held);
                                 if (!held->dropped_by_us) {
                                   std::lock_guard lock(mutex_);
                                   ++abandoned_;
                                   cv_.notify_all();
                                 }
                                 hanging_.remove(held);
                               });
}

void FakeQuellBox::Impl::stop_all() {
  ++acceptor_generation_;
  if (acceptor_) {
    error_code ignored;
    acceptor_->close(ignored);
    acceptor_.reset();
  }
  drop_current_client();
  for (auto& held : hanging_) {
    held->dropped_by_us = true;
    error_code ignored;
    held->socket.close(ignored);
  }
  hanging_.clear();
}

void FakeQuellBox::Impl::client_answered(const std::shared_ptr<Session>& session) {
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
  if (client_.get() != session) return;
  client_.reset();
  std::lock_guard lock(mutex_);
  client_present_ = false;
  cv_.notify_all();
}

void FakeQuellBox::Impl::send_to_client(Outgoing message) {
  if (client_) client_->enqueue(std::move(message));
}

void FakeQuellBox::Impl::drop_current_client() {
  if (!client_) return;
  client_->drop();
  client_gone(client_.get());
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
  if (!impl_->cv_.wait_for(lock, timeout, [this] { return !impl_->frames_.empty(); })) {
    return std::nullopt;
  }
  auto frame = std::move(impl_->frames_.front());
  impl_->frames_.pop_front();
  return frame;
}

std::vector<std::string> FakeQuellBox::drain() {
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

void FakeQuellBox::close_client() {
  impl_->run_async([impl = impl_.get()] { impl->send_to_client({Outgoing::Kind::close, {}}); });
}

void FakeQuellBox::drop_client() {
  impl_->run_async([impl = impl_.get()] { impl->drop_current_client(); });
}

bool FakeQuellBox::wait_for_client_gone(std::chrono::milliseconds timeout) {
  return impl_->wait(timeout, [this] { return !impl_->client_present_; });
}

void FakeQuellBox::stop() {
  impl_->run_sync([impl = impl_.get()] { impl->stop_all(); });
}

void FakeQuellBox::start() {
  impl_->run_sync([impl = impl_.get()] {
    if (!impl->acceptor_) impl->listen();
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

int FakeQuellBox::tcp_accepts() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->tcp_accepts_;
}

int FakeQuellBox::abandoned_handshakes() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->abandoned_;
}

bool FakeQuellBox::wait_for_connections(int n, std::chrono::milliseconds timeout) {
  return impl_->wait(timeout, [this, n] { return impl_->connections_ >= n; });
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
