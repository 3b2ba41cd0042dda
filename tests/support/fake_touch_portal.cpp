#include "fake_touch_portal.hpp"

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "io_thread.hpp"
#include "loopback/listener.hpp"

namespace testing_support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Every socket operation runs on the fake's own io thread; the test thread posts to it and
// waits on the line queue.
struct FakeTouchPortal::Impl {
  explicit Impl(std::uint16_t listen_port) {
    io.run([&] {
      const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), listen_port);
      if (const auto ec = listener.listen(endpoint)) throw boost::system::system_error(ec);
      port = listener.endpoint().port();
      accept();
    });
  }

  ~Impl() {
    io.finish([this] {
      listener.close();
      drop();
    });
  }

  // Runs `fn` on the io thread and waits for it.
  template <class F>
  void run_on_io(F fn) {
    io.run(std::move(fn));
  }

  // --- io thread ---

  // One plugin at a time: the next connection is taken when this one has ended.
  void accept() {
    listener.accept_next([this](tcp::socket socket) {
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      conn.emplace(std::move(socket));
      ++generation;
      partial.clear();
      closing = false;
      publish([this] {
        connected = true;
        ended = false;
        plugin_closed = false;
      });
      read();
    });
  }

  void read() {
    if (!conn || paused || reading) return;
    reading = true;
    conn->async_read_some(asio::buffer(chunk),
                          [this, g = generation](const error_code& ec, std::size_t n) {
                            if (g != generation) return;
                            reading = false;
                            on_read(ec, n);
                          });
  }

  void on_read(const error_code& ec, std::size_t n) {
    if (ec) {
      publish([this] {
        ended = true;
        plugin_closed = true;
      });
      drop();
      accept();
      return;
    }
    ++reads;
    partial.append(chunk.data(), n);
    std::size_t start = 0;
    publish([&] {
      for (std::size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back({partial.substr(start, nl - start), reads});
      }
    });
    partial.erase(0, start);
    read();
  }

  void write(std::string bytes) {
    if (!conn || closing) return;
    out.push_back(std::move(bytes));
    if (!writing) write_next();
  }

  void write_next() {
    writing = true;
    // The buffer lives in the handler, so dropping the connection mid-write frees nothing early.
    auto bytes = std::make_shared<std::string>(std::move(out.front()));
    out.pop_front();
    asio::async_write(*conn, asio::buffer(*bytes),
                      [this, bytes, g = generation](const error_code& ec, std::size_t) {
                        if (g != generation) return;
                        writing = false;
                        if (ec) {
                          out.clear();  // the read side reports the end
                          return;
                        }
                        if (!out.empty()) return write_next();
                        if (closing) shut_down_sending();
                      });
  }

  // Touch Portal closing the plugin's connection: after what is queued, a FIN; the reading
  // goes on until the plugin closes too, so that no reset spoils the end of its stream.
  void begin_close() {
    if (!conn || closing) return;
    closing = true;
    publish([this] { stream_ended(); });
    if (!writing) shut_down_sending();
  }

  void shut_down_sending() {
    error_code ignored;
    conn->shutdown(tcp::socket::shutdown_send, ignored);
  }

  void reset() {
    if (!conn) return;
    error_code ignored;
    conn->set_option(asio::socket_base::linger(true, 0), ignored);
    publish([this] { stream_ended(); });
    drop();
    accept();
  }

  // Changes what the test thread waits on, and wakes it.
  template <class F>
  void publish(F change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }

  // Under the mutex: Touch Portal has ended the stream.
  void stream_ended() {
    connected = false;
    ended = true;
  }

  // Forgets the current connection; handlers still pending for it see a new generation.
  void drop() {
    if (conn) {
      error_code ignored;
      conn->close(ignored);
      conn.reset();
    }
    ++generation;
    out.clear();
    writing = false;
    reading = false;
    closing = false;
  }

  IoThread io;  // first in, last out: the sockets below belong to it
  loopback::Listener listener{io.context()};
  std::uint16_t port = 0;

  // io thread only
  std::optional<tcp::socket> conn;
  std::uint64_t generation = 0;
  std::array<char, 64 * 1024> chunk{};
  std::string partial;
  std::deque<std::string> out;
  bool writing = false;
  bool reading = false;
  bool paused = false;
  bool closing = false;
  std::uint64_t reads = 0;

  struct Line {
    std::string text;
    std::uint64_t read;  // which read completed it
  };

  // guarded by mutex
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Line> lines;
  bool connected = false;      // a plugin connected and Touch Portal has not closed it
  bool ended = false;          // the current stream is over: read_line stops waiting
  bool plugin_closed = false;  // the plugin ended its side
};

FakeTouchPortal::FakeTouchPortal() : FakeTouchPortal(0) {}

FakeTouchPortal::FakeTouchPortal(std::uint16_t port) : impl_(std::make_unique<Impl>(port)) {}
FakeTouchPortal::~FakeTouchPortal() = default;

std::uint16_t FakeTouchPortal::port() const {
  return impl_->port;
}

bool FakeTouchPortal::wait_for_plugin(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->connected; });
}

std::optional<std::string> FakeTouchPortal::read_line(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait_for(lock, timeout, [&] { return !impl_->lines.empty() || impl_->ended; });
  if (impl_->lines.empty()) return std::nullopt;
  std::string line = std::move(impl_->lines.front().text);
  impl_->lines.pop_front();
  return line;
}

std::vector<std::string> FakeTouchPortal::read_until(std::string_view line,
                                                     std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::string> seen;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    auto next = read_line(left);
    if (!next) return {};
    seen.push_back(std::move(*next));
    if (seen.back() == line) return seen;
  }
}

std::vector<std::string> FakeTouchPortal::drain() {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> all;
  for (auto& l : impl_->lines)
    all.push_back(std::move(l.text));
  impl_->lines.clear();
  return all;
}

std::vector<std::string> FakeTouchPortal::read_batch(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->changed.wait_for(lock, timeout, [&] { return !impl_->lines.empty(); })) return {};
  // All lines of one read are queued under one lock, so the whole batch is here.
  const std::uint64_t read = impl_->lines.front().read;
  std::vector<std::string> batch;
  while (!impl_->lines.empty() && impl_->lines.front().read == read) {
    batch.push_back(std::move(impl_->lines.front().text));
    impl_->lines.pop_front();
  }
  return batch;
}

void FakeTouchPortal::send_line(std::string_view line) {
  std::string bytes(line);
  bytes += '\n';
  impl_->io.post(
      [impl = impl_.get(), bytes = std::move(bytes)]() mutable { impl->write(std::move(bytes)); });
}

void FakeTouchPortal::send_raw(std::string_view bytes) {
  impl_->io.post([impl = impl_.get(), bytes = std::string(bytes)]() mutable {
    impl->write(std::move(bytes));
  });
}

void FakeTouchPortal::send_info(std::string_view settings_json) {
  std::string info = R"({"type":"info","status":"paired","sdkVersion":7,"tpVersionString":"4.3.0",)"
                     R"("tpVersionCode":403000,"pluginVersion":3,"settings":)";
  info += settings_json;
  info += '}';
  send_line(info);
}

void FakeTouchPortal::close_connection() {
  impl_->run_on_io([impl = impl_.get()] { impl->begin_close(); });
}

bool FakeTouchPortal::wait_for_plugin_close(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->plugin_closed; });
}

void FakeTouchPortal::reset_connection() {
  impl_->run_on_io([impl = impl_.get()] { impl->reset(); });
}

void FakeTouchPortal::pause_reading() {
  impl_->run_on_io([impl = impl_.get()] { impl->paused = true; });
}

void FakeTouchPortal::resume_reading() {
  impl_->run_on_io([impl = impl_.get()] {
    impl->paused = false;
    impl->read();
  });
}

}  // namespace testing_support
