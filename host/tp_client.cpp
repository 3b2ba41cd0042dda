#include "host/tp_client.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "host/sent_values.hpp"
#include "host/tp_connection.hpp"
#include "host/tp_protocol.hpp"
#include "io/machine.hpp"

namespace host {

namespace asio = boost::asio;

namespace {

constexpr auto STATE_KIND = SentValues::Kind::state;
constexpr auto SETTING_KIND = SentValues::Kind::setting;

// What a signal the machine reported asks for.
Interrupted::By interrupted_by(int signal) {
  return signal == SIGTERM ? Interrupted::By::termination : Interrupted::By::keyboard;
}

// What connect() throws for the ending: nothing after a close.
std::exception_ptr failure(const TPEnding& ending) {
  switch (ending.end) {
    case TPEnding::End::closed:
      break;
    case TPEnding::End::interrupted:
      return std::make_exception_ptr(Interrupted(interrupted_by(ending.signal)));
    case TPEnding::End::failed:
      return std::make_exception_ptr(std::runtime_error(ending.error));
  }
  return nullptr;
}

}  // namespace

struct TPClient::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, io::Machine& machine_, std::string id, peer::Endpoint ep,
       std::shared_ptr<spdlog::logger> logger)
      : loop(io),
        machine(machine_),
        plugin_id(std::move(id)),
        endpoint(std::move(ep)),
        log(logger ? std::move(logger)
                   : std::make_shared<spdlog::logger>(
                         "tp_client", std::make_shared<spdlog::sinks::null_sink_mt>())) {}

  bool on_loop() const { return loop.get_executor().running_in_this_thread(); }

  // --- On the loop's thread. ---
  void open();
  void handle_line(std::string_view line);
  // Out of line: the macOS program's check (tests/macos/catching_functions.txt) finds the
  // function that catches a handler's exception by this name.
  [[gnu::noinline]] void dispatch(Event event);
  void close_connection();
  void ended(TPEnding ending);
  // Throws peer::NotConnected while there is no connection.
  void send(const std::vector<Outgoing>& messages);

  asio::io_context& loop;
  io::Machine& machine;
  const std::string plugin_id;
  const peer::Endpoint endpoint;
  const std::shared_ptr<spdlog::logger> log;
  TPHandlers handlers;  // set before connect(), whose post hands them to the loop
  std::function<void(std::exception_ptr)> on_ended;  // start()'s

  // The loop's thread only.
  std::shared_ptr<TPConnection> connection;
  std::unique_ptr<io::Signals> signals;  // while there is a connection
  bool close_before_open = false;        // a disconnect() on the loop came before open()

  // Guards the members below, shared by connect()'s caller, disconnect()'s and the loop.
  std::mutex mutex;
  std::condition_variable changed;
  bool running = false;                         // connect() has not returned
  bool live = false;                            // connect() has begun a connection, not yet ended
  bool disconnect_pending = false;              // disconnect() came before connect()
  std::optional<TPEnding> ending;               // how the connection of connect() ended
  std::shared_ptr<const TPConnection> watched;  // the connection, for backlog()
};

void TPClient::Impl::open() {
  if (close_before_open) {
    close_before_open = false;
    return ended({});
  }
  try {
    const std::weak_ptr<Impl> client = weak_from_this();
    connection = std::make_shared<TPConnection>(
        machine, TPConnectionClient{.plugin_id = plugin_id,
                                    .endpoint = endpoint,
                                    .log = log,
                                    .on_line =
                                        [client](std::string_view line) {
                                          if (const auto impl = client.lock())
                                            impl->handle_line(line);
                                        },
                                    .on_end =
                                        [client](const TPEnding& how) {
                                          if (const auto impl = client.lock()) impl->ended(how);
                                        }});
    {
      std::lock_guard lock(mutex);
      watched = connection;
    }
    signals = machine.watch_signals();
    signals->async_wait([weak = std::weak_ptr<TPConnection>(connection)](int signal) {
      if (const auto c = weak.lock()) c->interrupt(signal);
    });
    const auto keep = connection;
    keep->start();
  } catch (const std::exception& e) {
    // Out of memory, or no signal handling to be had: connect() reports it. A connection made
    // ends through its own close, once.
    if (const auto keep = connection) return keep->fail(e.what());
    ended({.end = TPEnding::End::failed, .error = e.what()});
  }
}

void TPClient::Impl::handle_line(std::string_view line) {
  log->debug("Received from Touch Portal: {}", line);
  std::visit(
      [this](auto&& incoming) {
        using T = std::decay_t<decltype(incoming)>;
        if constexpr (std::is_same_v<T, protocol::Decoded>) {
          for (const auto& what : incoming.passed_over)
            log->warn("Ignoring {}", what);
          dispatch(std::move(incoming.event));
        } else if constexpr (std::is_same_v<T, protocol::Unhandled>) {
          log->debug("Unhandled Touch Portal message type: {}", incoming.type);
        } else {
          log->warn("Ignoring Touch Portal message: {}", incoming.reason);
        }
      },
      protocol::parse(line));
}

void TPClient::Impl::dispatch(Event event) {
  const std::string_view name = event_info(event.event).name;
  try {
    const std::function<void()> call = handler_call(handlers, std::move(event));
    if (call) call();
  } catch (const std::exception& e) {
    log->error("Exception in {} handler: {}", name, e.what());
  } catch (...) {
    log->error("Exception in {} handler: {}", name, "unknown exception");
  }
}

void TPClient::Impl::close_connection() {
  if (!connection) {
    std::lock_guard lock(mutex);
    close_before_open = live;
    return;
  }
  const auto keep = connection;  // the close may end it, and ended() lets go of it
  keep->close();
}

void TPClient::Impl::ended(TPEnding how) {
  connection.reset();
  signals.reset();
  auto started = std::exchange(on_ended, nullptr);  // start()'s caller, else connect()'s
  {
    std::lock_guard lock(mutex);
    live = false;
    watched.reset();
    if (!started) ending = std::move(how);
  }
  if (started) return started(failure(how));
  changed.notify_all();
}

void TPClient::Impl::send(const std::vector<Outgoing>& messages) {
  if (!connection) throw peer::NotConnected(NOT_CONNECTED);
  connection->send(messages);
}

TPClient::TPClient(asio::io_context& loop, io::Machine& machine, std::string plugin_id,
                   peer::Endpoint endpoint, std::shared_ptr<spdlog::logger> log)
    : impl_(std::make_shared<Impl>(loop, machine, std::move(plugin_id), std::move(endpoint),
                                   std::move(log))) {}

TPClient::~TPClient() {
  disconnect();
  // connect() still running on another thread would use this object after it is gone.
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait(lock, [this] { return !impl_->running; });
}

TPClient::Backlog TPClient::backlog() const {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->watched) return {};
  return {.bytes = impl_->watched->unparsed_bytes(), .unsent = impl_->watched->unsent_bytes()};
}

void TPClient::set_handlers(TPHandlers handlers) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers = std::move(handlers);
}

void TPClient::set_log_level(std::string_view level) {
  std::string name(level);
  // Level names match in any case, so "DEBUG" is looked up as "debug". The unsigned char parameter
  // matters because tolower() is undefined for negative values.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const spdlog::level::level_enum value = spdlog::level::from_str(name);
  // from_str() gives `off` for names it does not know.
  if (value == spdlog::level::off) {
    throw std::invalid_argument("unknown log level \"" + std::string(level) + "\"");
  }
  impl_->log->set_level(value);
}

void TPClient::connect() {
  Impl& impl = *impl_;
  // It would wait for the very thread that has to do the work.
  if (impl.on_loop()) throw std::logic_error("TPClient::connect() called on the loop's thread");
  std::unique_lock lock(impl.mutex);
  if (impl.disconnect_pending) {
    impl.disconnect_pending = false;
    return;
  }
  if (impl.running) throw std::logic_error("TPClient::connect() is already running");
  impl.ending.reset();
  // Posted under the lock: a disconnect() that sees the connection live posts its close
  // behind this.
  asio::post(impl.loop, [client = impl_] { client->open(); });
  impl.running = true;
  impl.live = true;
  impl.changed.wait(lock, [&impl] { return impl.ending.has_value(); });
  const TPEnding ending = std::move(*impl.ending);
  impl.running = false;
  lock.unlock();
  impl.changed.notify_all();

  if (const auto failed = failure(ending)) std::rethrow_exception(failed);
}

void TPClient::start(std::function<void(std::exception_ptr failure)> ended) {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mutex);
    if (impl.running || impl.live) throw std::logic_error("TPClient::start() while connected");
    impl.live = true;
  }
  impl.on_ended = std::move(ended);
  impl.open();
}

void TPClient::disconnect() noexcept {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->live) {
      impl_->disconnect_pending = true;
      return;
    }
  }
  if (impl_->on_loop()) return impl_->close_connection();
  try {
    asio::post(impl_->loop, [client = impl_] { client->close_connection(); });
  } catch (...) {
    // Out of memory: the next disconnect() tries again.
  }
}

void TPClient::state_update(std::string_view id, std::string_view value) {
  // The Update holds views of the arguments, so it is good only for the duration of this call.
  impl_->send({{protocol::state_update(id, value), SentValues::Update{STATE_KIND, id, value}}});
}

void TPClient::state_update_many(const std::vector<std::pair<std::string, std::string>>& states) {
  std::vector<Outgoing> messages;
  messages.reserve(states.size());
  for (const auto& [id, value] : states)
    messages.push_back(
        {protocol::state_update(id, value), SentValues::Update{STATE_KIND, id, value}});
  // The whole batch goes out under one lock, so no other send() comes in between. Without a
  // connection nothing is sent and even an empty batch throws NotConnected.
  impl_->send(messages);
}

void TPClient::setting_update(std::string_view name, std::string_view value) {
  impl_->send(
      {{protocol::setting_update(name, value), SentValues::Update{SETTING_KIND, name, value}}});
}

void TPClient::choice_update(std::string_view id, const std::vector<std::string>& values) {
  // SentValues knows only states and settings, so a choice list carries no Update to compare.
  impl_->send({{protocol::choice_update(id, values), std::nullopt}});
}

void TPClient::show_notification(std::string_view id, std::string_view title,
                                 std::string_view message,
                                 const std::vector<NotificationOption>& options) {
  impl_->send({{protocol::show_notification(id, title, message, options), std::nullopt}});
}

}  // namespace host
