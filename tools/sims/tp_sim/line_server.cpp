/*
 * Exchanges newline-terminated text with one client at a time and reports events through
 * callbacks. accept() passes sockets to adopt(), which keeps one as current and refuses others
 * until end() frees the place. read() and split() turn incoming bytes into lines, while send() and
 * write() drain a queue in order. The public send() and drop() post to the listener's executor,
 * where the connection state is used without a lock.
 */
#include "line_server.hpp"

#include <deque>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "listening.hpp"
#include "loopback/listener.hpp"

namespace tp_sim {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Lines waiting for a plugin that has stopped reading; past this the plugin is dropped.
constexpr std::size_t MAX_QUEUED_BYTES = 4 << 20;

// Handlers hold it by shared_ptr, so the buffer and the queue stay valid for a pending read or
// write after current has let go of it.
struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::string pending;  // bytes after the last newline
  bool overlong = false;
  std::size_t overlong_bytes = 0;
  std::deque<std::string> queue;
  std::size_t queued_bytes = 0;
  bool writing = false;
  bool closed = false;
  char buffer[16 * 1024];
};

}  // namespace

struct LineServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, LineServerCallbacks c, std::size_t max)
      : listener(io), callbacks(std::move(c)), max_line_bytes(max) {}

  loopback::Listener listener;
  LineServerCallbacks callbacks;
  std::size_t max_line_bytes;
  std::shared_ptr<Connection> current;

  void accept() {
    listener.accept_each(
        [self = shared_from_this()](tcp::socket socket) { self->adopt(std::move(socket)); });
  }

  void adopt(tcp::socket socket) {
    // Taken first, because the socket is closed or moved away below.
    const auto peer = loopback::describe_peer(socket);
    if (current) {
      error_code ignored;
      socket.close(ignored);
      callbacks.on_refused(peer);
      return;
    }
    current = std::make_shared<Connection>(std::move(socket));
    callbacks.on_connect(peer);
    read(current);
  }

  void read(const std::shared_ptr<Connection>& c) {
    c->socket.async_read_some(
        asio::buffer(c->buffer), [self = shared_from_this(), c](error_code ec, std::size_t n) {
          if (ec) {
            self->end(c, ec == asio::error::eof ? "closed by the plugin" : ec.message());
            return;
          }
          self->split(*c, std::string_view(c->buffer, n));
          // The next read starts only after split() is done, since split() works on a view of the
          // same buffer.
          if (!c->closed) self->read(c);
        });
  }

  // Keeps an unfinished line in pending between reads. Once a line passes the limit its bytes are
  // only counted: with a limit of 10 and 8 bytes pending, a part of 5 makes it overlong at 13, and
  // 3 more before the newline report 16. A line of exactly the limit is accepted.
  void split(Connection& c, std::string_view data) {
    // The handler of a finished read can run after the connection was closed; its data is then
    // discarded.
    while (!data.empty() && !c.closed) {
      const auto newline = data.find('\n');
      const auto part = data.substr(0, newline);
      if (c.overlong) {
        c.overlong_bytes += part.size();
      } else if (c.pending.size() + part.size() > max_line_bytes) {
        c.overlong = true;
        c.overlong_bytes = c.pending.size() + part.size();
        c.pending.clear();
      } else {
        c.pending.append(part);
      }
      if (newline == std::string_view::npos) return;
      data.remove_prefix(newline + 1);
      if (c.overlong) {
        callbacks.on_overlong_line(c.overlong_bytes);
      } else {
        std::string line = std::move(c.pending);
        // Takes off one carriage return, so CRLF endings work too. A line that is then empty is
        // not reported.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) callbacks.on_line(std::move(line));
      }
      // Also needed after the move above, which leaves pending in an unspecified state.
      c.pending.clear();
      c.overlong = false;
      c.overlong_bytes = 0;
    }
  }

  // The added newline counts toward the limit. Passing the limit ends the connection and loses
  // this line with the queue; that is reported by on_disconnect, not on_send_failed.
  void send(std::string line) {
    if (!current || current->closed) {
      callbacks.on_send_failed("no plugin connected");
      return;
    }
    auto& c = *current;
    line.push_back('\n');
    if (c.queued_bytes + line.size() > MAX_QUEUED_BYTES) {
      end(current, "the plugin stopped reading (4 MiB unsent)");
      return;
    }
    c.queued_bytes += line.size();
    c.queue.push_back(std::move(line));
    if (!c.writing) write(current);
  }

  // The front line stays queued until the handler runs, because async_write reads its memory;
  // push_back on a deque leaves it in place.
  void write(const std::shared_ptr<Connection>& c) {
    c->writing = true;
    asio::async_write(c->socket, asio::buffer(c->queue.front()),
                      [self = shared_from_this(), c](error_code ec, std::size_t) {
                        c->writing = false;
                        if (c->closed) return;
                        if (ec) {
                          self->end(c, ec.message());
                          return;
                        }
                        c->queued_bytes -= c->queue.front().size();
                        c->queue.pop_front();
                        if (!c->queue.empty()) self->write(c);
                      });
  }

  // A read, a write and a drop can all end the same connection; closed lets only the first of them
  // report on_disconnect.
  void end(const std::shared_ptr<Connection>& c, const std::string& reason) {
    if (c->closed) return;
    c->closed = true;
    error_code ignored;
    c->socket.shutdown(tcp::socket::shutdown_both, ignored);
    c->socket.close(ignored);
    auto why = reason;
    // With 5 bytes pending the text becomes "closed by the plugin; 5 bytes after the last newline
    // passed over".
    if (!c->pending.empty() || c->overlong) {
      why += fmt::format("; {} bytes after the last newline passed over",
                         c->overlong ? c->overlong_bytes : c->pending.size());
    }
    // c may be a reference to current itself, as in the call from send(), and is then null after
    // the reset. Nothing below may use it, which is why the reason is put together first.
    if (current == c) current.reset();
    callbacks.on_disconnect(why);
  }
};

LineServer::LineServer(sims::EventLoop& loop, const std::string& host, unsigned short port,
                       LineServerCallbacks callbacks, std::size_t max_line_bytes)
    : impl_(std::make_shared<Impl>(loop.context(), std::move(callbacks), max_line_bytes)) {
  if (const auto ec = impl_->listener.listen(sims::listening_endpoint(host, port)))
    throw sims::cannot_listen(host, port, ec);
  // Called here and not in Impl's constructor, because shared_from_this() needs a shared_ptr that
  // already owns the object.
  impl_->accept();
}

LineServer::~LineServer() {
  impl_->listener.close();
  if (impl_->current) {
    error_code ignored;
    // Makes end() return at once and split() pass over data when leftover handlers run, so neither
    // calls back for this connection.
    impl_->current->closed = true;
    impl_->current->socket.close(ignored);
  }
}

unsigned short LineServer::port() const {
  return impl_->listener.endpoint().port();
}

void LineServer::send(std::string line) {
  asio::post(impl_->listener.get_executor(),
             [impl = impl_, line = std::move(line)]() mutable { impl->send(std::move(line)); });
}

void LineServer::drop() {
  asio::post(impl_->listener.get_executor(), [impl = impl_] {
    if (impl->current) impl->end(impl->current, "dropped by tp-sim");
  });
}

}  // namespace tp_sim
