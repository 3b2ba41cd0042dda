/*
 * Runs a WebSocket server on an event loop and reports its clients through callbacks. A connection
 * becomes a Session, which reads the HTTP request, completes the upgrade and then reads message
 * after message, while a queue sends its frames one at a time. Outside the destructor a session
 * finishes in end(), reached from a failed read or write or from drop(), and leaves the shared map
 * there. The public methods that act on clients or on the listener post their work to the
 * listener's executor, so the map and the queues are used there without a lock.
 */
#include "ws_server.hpp"

#include <deque>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "listening.hpp"
#include "loopback/listener.hpp"

namespace quellbox_sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::chrono::seconds HANDSHAKE_TIMEOUT{10};
// Frames waiting for a client that has stopped reading; past this the client is dropped.
constexpr std::size_t MAX_QUEUED_BYTES = 4 << 20;

// Close frames share the queue with text, so one goes out only after the texts queued before it.
// Its text is empty and adds nothing to queued_bytes.
struct Outgoing {
  std::string text;
  std::optional<websocket::close_reason> close;  // a close frame instead of text
};

}  // namespace

// Held by shared_ptr because sessions and posted calls keep a reference to it. A session points
// back at Impl while the map points at the session; the cycle lasts until end() or the destructor
// takes the session out of the map.
struct WsServer::Impl : std::enable_shared_from_this<Impl> {
  struct Session : std::enable_shared_from_this<Session> {
    Session(int i, tcp::socket socket, std::shared_ptr<Impl> s)
        : id(i), ws(std::move(socket)), server(std::move(s)) {}

    int id;
    websocket::stream<beast::tcp_stream> ws;
    std::shared_ptr<Impl> server;
    std::string peer;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    std::deque<Outgoing> queue;
    // Includes the frame being written, because write() subtracts it only on completion.
    std::size_t queued_bytes = 0;
    bool writing = false;
    bool open = false;  // handshake done, not yet ended
    bool ended = false;
    std::string end_reason;  // set when this side ends the connection

    void start() {
      // The deadline is set once and not renewed, so the 10 seconds cover the whole request, and
      // also the reply when the request is not an upgrade.
      beast::get_lowest_layer(ws).expires_after(HANDSHAKE_TIMEOUT);
      http::async_read(
          beast::get_lowest_layer(ws), buffer, request,
          [self = shared_from_this()](error_code ec, std::size_t) { self->on_request(ec); });
    }

    void on_request(error_code ec) {
      if (ec)
        return server->handshake_failed(*this, fmt::format("no HTTP request: {}", ec.message()));
      if (!websocket::is_upgrade(request)) {
        // Shared with the completion handler, because async_write still uses the response after
        // this function has returned.
        auto response = std::make_shared<http::response<http::string_body>>(
            http::status::bad_request, request.version());
        response->set(http::field::content_type, "text/plain");
        response->body() = "quellbox-sim speaks WebSocket only\n";
        response->prepare_payload();
        http::async_write(beast::get_lowest_layer(ws), *response,
                          [self = shared_from_this(), response](error_code, std::size_t) {
                            self->server->handshake_failed(
                                *self, "an HTTP request that is not a WebSocket upgrade");
                          });
        return;
      }
      // The WebSocket stream has its own timers, set below. Left in place, the TCP stream's
      // deadline would cut an established connection.
      beast::get_lowest_layer(ws).expires_never();
      // No idle timeout: the plugin sends nothing while no button is pressed, and no pings.
      websocket::stream_base::timeout timeouts{};
      // This limit also covers the closing handshake, so a client that never answers
      // close_clients() is given up after 10 seconds.
      timeouts.handshake_timeout = HANDSHAKE_TIMEOUT;
      timeouts.idle_timeout = websocket::stream_base::none();
      timeouts.keep_alive_pings = false;
      ws.set_option(timeouts);
      // A longer message fails the read, which ends the connection.
      ws.read_message_max(server->max_message_bytes);
      ws.async_accept(request, [self = shared_from_this()](error_code e) { self->on_accept(e); });
    }

    void on_accept(error_code ec) {
      if (ec)
        return server->handshake_failed(
            *this, fmt::format("WebSocket handshake failed: {}", ec.message()));
      // From here on enqueue() accepts frames, and end() will call on_close, which it does only
      // for sessions that got this far.
      open = true;
      buffer.consume(buffer.size());
      server->callbacks.on_open(id, peer, std::string(request.target()));
      read();
    }

    void read() {
      ws.async_read(buffer, [self = shared_from_this()](error_code ec, std::size_t) {
        if (ec) return self->end(ec);
        auto text = beast::buffers_to_string(self->buffer.data());
        self->buffer.consume(self->buffer.size());
        // got_text() describes the message just read, so it has to be asked before the next read
        // starts.
        if (self->ws.got_text()) {
          self->server->callbacks.on_text(self->id, std::move(text));
        } else {
          self->server->callbacks.on_binary(self->id, text.size());
        }
        if (!self->ended) self->read();
      });
    }

    // Frames for a session still in its handshake, or already ended, are discarded silently. The
    // limit is 4 << 20 = 4194304 bytes: with 4194000 queued, a frame of 304 bytes still fits and
    // one of 305 drops the client.
    void enqueue(Outgoing item) {
      if (!open || ended) return;
      if (queued_bytes + item.text.size() > MAX_QUEUED_BYTES) {
        drop("the client stopped reading (4 MiB unsent)");
        return;
      }
      queued_bytes += item.text.size();
      queue.push_back(std::move(item));
      if (!writing) write();
    }

    // A WebSocket stream allows one write at a time, so done starts the next. The front item stays
    // queued until then because the write uses its memory; push_back on a deque does not move it.
    void write() {
      writing = true;
      auto& item = queue.front();
      // The default argument lets one handler serve async_close, which passes only an error code,
      // and async_write, which also passes a byte count.
      auto done = [self = shared_from_this()](error_code ec, std::size_t = 0) {
        self->writing = false;
        if (self->ended) return;
        if (ec) return self->end(ec);
        self->queued_bytes -= self->queue.front().text.size();
        self->queue.pop_front();
        if (!self->queue.empty()) self->write();
      };
      if (item.close) {
        ws.async_close(*item.close, done);
      } else {
        ws.text(true);
        ws.async_write(asio::buffer(item.text), done);
      }
    }

    void drop(const std::string& reason) {
      if (ended) return;
      // Stored first, because end() prefers this text to the message of an error code.
      end_reason = reason;
      error_code ignored;
      beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws).socket().close(ignored);
      end({});
    }

    // A read, a write and drop() can each arrive here for the same session; the first one does the
    // work and later ones return at the ended check.
    void end(error_code ec) {
      if (ended) return;
      ended = true;
      error_code ignored;
      beast::get_lowest_layer(ws).socket().close(ignored);
      std::string reason = end_reason;
      if (reason.empty()) {
        // A client closing with code 1000 and reason bye gives: closed with code 1000 "bye".
        // Without a reason the quoted part is left out.
        if (ec == websocket::error::closed) {
          const auto& cr = ws.reason();
          reason = fmt::format(
              "closed with code {}{}", static_cast<unsigned>(cr.code),
              cr.reason.empty()
                  ? ""
                  : fmt::format(" \"{}\"", std::string(cr.reason.data(), cr.reason.size())));
        } else if (ec == asio::error::eof || ec == asio::error::connection_reset) {
          reason = "connection lost without a close frame";
        } else {
          reason = ec.message();
        }
      }
      server->sessions.erase(id);
      if (open) server->callbacks.on_close(id, reason);
    }
  };

  Impl(asio::io_context& io, WsCallbacks c, std::size_t max)
      : listener(io), callbacks(std::move(c)), max_message_bytes(max) {}

  loopback::Listener listener;
  WsCallbacks callbacks;
  std::size_t max_message_bytes;
  tcp::endpoint endpoint;
  std::map<int, std::shared_ptr<Session>> sessions;
  // Not reset by a restart, so old ids do not come back. A connection that fails its handshake
  // uses one up as well.
  int next_id = 1;

  // Reads endpoint and then overwrites it with the bound address, so a restart asks for the same
  // port even when the first request was for port 0.
  error_code listen() {
    if (const auto ec = listener.listen(endpoint)) return ec;
    endpoint = listener.endpoint();  // the port chosen when 0 was asked for
    listener.accept_each([self = shared_from_this()](tcp::socket socket) {
      const auto peer = loopback::describe_peer(socket);
      auto session = std::make_shared<Session>(self->next_id++, std::move(socket), self);
      session->peer = peer;
      self->sessions[session->id] = session;
      session->start();
    });
    return {};
  }

  // open is still false here, so the end() inside drop() does not call on_close; the failure is
  // reported only through on_handshake_failed.
  void handshake_failed(Session& session, const std::string& problem) {
    callbacks.on_handshake_failed(session.peer, problem);
    session.drop(problem);
  }

  void drop_all(const std::string& reason) {
    // drop() erases the session from the map, which would invalidate an iterator standing on it,
    // so the loop walks a copy.
    auto copy = sessions;
    for (auto& [id, session] : copy)
      session->drop(reason);
  }

  void stop() {
    listener.close();
    for (auto& [id, session] : sessions)
      session->queue.clear();
    drop_all("quellbox-sim stopped");
  }
};

WsServer::WsServer(sims::EventLoop& loop, const std::string& host, unsigned short port,
                   WsCallbacks callbacks, std::size_t max_message_bytes)
    : impl_(std::make_shared<Impl>(loop.context(), std::move(callbacks), max_message_bytes)) {
  // Set before listen(), which reads it. Listening starts here and not in Impl's constructor
  // because shared_from_this() needs a shared_ptr that already owns the object.
  impl_->endpoint = sims::listening_endpoint(host, port);
  if (const auto ec = impl_->listen()) throw sims::cannot_listen(host, port, ec);
}

// With ended set, end() returns at once when aborted handlers run later, so on_close is not called
// for these sessions. The map is changed directly and not through a post, so the event loop must
// not be running handlers meanwhile.
WsServer::~WsServer() {
  impl_->listener.close();
  error_code ignored;
  for (auto& [id, session] : impl_->sessions) {
    session->ended = true;
    beast::get_lowest_layer(session->ws).socket().close(ignored);
  }
  impl_->sessions.clear();
}

unsigned short WsServer::port() const {
  return impl_->endpoint.port();
}

void WsServer::send(int client, std::string text) {
  asio::post(impl_->listener.get_executor(),
             [impl = impl_, client, text = std::move(text)]() mutable {
               // The client may have gone between the call and this handler; its text is then
               // discarded.
               if (const auto it = impl->sessions.find(client); it != impl->sessions.end()) {
                 it->second->enqueue({std::move(text), std::nullopt});
               }
             });
}

void WsServer::broadcast(std::string text) {
  asio::post(impl_->listener.get_executor(), [impl = impl_, text = std::move(text)] {
    for (auto& [id, session] : impl->sessions)
      session->enqueue({text, std::nullopt});
  });
}

void WsServer::drop_clients() {
  asio::post(impl_->listener.get_executor(),
             [impl = impl_] { impl->drop_all("dropped by quellbox-sim"); });
}

void WsServer::close_clients(unsigned short code, std::string reason) {
  asio::post(impl_->listener.get_executor(), [impl = impl_, code, reason = std::move(reason)] {
    for (auto& [id, session] : impl->sessions) {
      session->enqueue(
          {{}, websocket::close_reason(static_cast<websocket::close_code>(code), reason)});
    }
  });
}

void WsServer::stop_listening() {
  asio::post(impl_->listener.get_executor(), [impl = impl_] {
    impl->stop();
    // Comes after stop(), so the on_close calls for open clients precede this report.
    impl->callbacks.on_listening(false, {});
  });
}

void WsServer::start_listening() {
  asio::post(impl_->listener.get_executor(), [impl = impl_] {
    // When already listening, the state is only reported again, so each call still gets its
    // on_listening.
    if (impl->listener.is_open()) {
      impl->callbacks.on_listening(true, {});
      return;
    }
    const auto ec = impl->listen();
    impl->callbacks.on_listening(!ec, ec ? ec.message() : std::string());
  });
}

}  // namespace quellbox_sim
