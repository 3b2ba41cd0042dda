#include "host/tp_client.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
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

#include "host/interrupt_signals.hpp"
#include "host/sent_values.hpp"
#include "host/tp_connection.hpp"
#include "host/tp_protocol.hpp"
#include "host/wake_cpus.hpp"
#include "host/worker_pool.hpp"

namespace host {

namespace {

constexpr auto STATE_KIND = SentValues::Kind::state;
constexpr auto SETTING_KIND = SentValues::Kind::setting;

}  // namespace

struct TPClient::Impl {
  Impl(std::string id, Endpoint ep, std::shared_ptr<spdlog::logger> logger)
      : plugin_id(std::move(id)),
        endpoint(std::move(ep)),
        log(logger ? std::move(logger)
                   : std::make_shared<spdlog::logger>(
                         "tp_client", std::make_shared<spdlog::sinks::null_sink_mt>())),
        pool(log,
             WorkerPool::Options{.backlog_high = BACKLOG_HIGH,
                                 .backlog_low = BACKLOG_LOW,
                                 .wake_cpus = system_wake_cpus()},
             [this] { on_backlog_drained(); }) {}

  TPConnectionClient connection_client() {
    return {.plugin_id = plugin_id,
            .endpoint = endpoint,
            .log = *log,
            .pool = pool,
            .on_line = [this](std::string_view line) { return handle_line(line); }};
  }

  // False when the handlers' backlog is full: hand over no more lines until it has drained.
  bool handle_line(std::string_view line);
  bool dispatch(Event event);
  void on_backlog_drained();
  // Throws NotConnected while there is no connection.
  void send(const std::vector<Outgoing>& messages);

  const std::string plugin_id;
  const Endpoint endpoint;
  const std::shared_ptr<spdlog::logger> log;

  // Guards the members below; held while a call reaches the connection, which keeps it alive.
  std::mutex mutex;
  std::condition_variable connection_ended;
  TPHandlers handlers;
  TPConnection* connection = nullptr;  // lives in connect()'s frame while connect() runs
  bool disconnect_pending = false;     // disconnect() came before connect()

  WorkerPool pool;
};

bool TPClient::Impl::handle_line(std::string_view line) {
  log->debug("Received from Touch Portal: {}", line);
  return std::visit(
      [this](auto&& incoming) {
        using T = std::decay_t<decltype(incoming)>;
        if constexpr (std::is_same_v<T, protocol::Decoded>) {
          for (const auto& what : incoming.passed_over)
            log->warn("Ignoring {}", what);
          return dispatch(std::move(incoming.event));
        } else if constexpr (std::is_same_v<T, protocol::Unhandled>) {
          log->debug("Unhandled Touch Portal message type: {}", incoming.type);
        } else {
          log->warn("Ignoring Touch Portal message: {}", incoming.reason);
        }
        return true;
      },
      protocol::parse(line));
}

bool TPClient::Impl::dispatch(Event event) {
  const std::string_view name = event_info(event.event).name;
  std::function<void()> call;
  {
    std::lock_guard lock(mutex);
    call = handler_call(handlers, std::move(event));
  }
  if (!call) return true;
  return pool.post([this, name, call = std::move(call)] {
    try {
      call();
    } catch (const std::exception& e) {
      log->error("Exception in {} handler: {}", name, e.what());
    } catch (...) {
      log->error("Exception in {} handler: {}", name, "unknown exception");
    }
  });
}

void TPClient::Impl::on_backlog_drained() {
  std::lock_guard lock(mutex);
  if (connection != nullptr) connection->resume();
}

void TPClient::Impl::send(const std::vector<Outgoing>& messages) {
  std::lock_guard lock(mutex);
  if (connection == nullptr) throw NotConnected();
  connection->send(messages);
}

TPClient::TPClient(std::string plugin_id, Endpoint endpoint, std::shared_ptr<spdlog::logger> log)
    : impl_(std::make_unique<Impl>(std::move(plugin_id), std::move(endpoint), std::move(log))) {}

TPClient::~TPClient() {
  disconnect();
  {
    // connect() still running on another thread would use this object after it is gone.
    std::unique_lock lock(impl_->mutex);
    impl_->connection_ended.wait(lock, [this] { return impl_->connection == nullptr; });
  }
  impl_->pool.shutdown();
}

TPClient::Backlog TPClient::backlog() const {
  Backlog backlog;
  // Each flag before its count: once paused (or no longer reading), the count read after it
  // is the one the pause left.
  backlog.paused = impl_->pool.backlogged();
  backlog.events = impl_->pool.pending();
  std::lock_guard lock(impl_->mutex);
  if (impl_->connection != nullptr) {
    backlog.reading = impl_->connection->reads_on();
    backlog.bytes = impl_->connection->unparsed_bytes();
  }
  return backlog;
}

void TPClient::set_handlers(TPHandlers handlers) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers = std::move(handlers);
}

void TPClient::set_log_level(std::string_view level) {
  std::string name(level);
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
  boost::asio::io_context io{1};
  std::optional<TPConnection> connection;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->disconnect_pending) {
      impl_->disconnect_pending = false;
      return;
    }
    if (impl_->connection != nullptr) {
      throw std::logic_error("TPClient::connect() is already running");
    }
    impl_->connection = &connection.emplace(io, impl_->connection_client());
  }
  struct Unregister {
    Impl& impl;
    ~Unregister() {
      {
        std::lock_guard lock(impl.mutex);
        impl.connection = nullptr;
      }
      impl.connection_ended.notify_all();
    }
  } unregister{*impl_};

  InterruptSignals signals(io);
  signals.async_wait([&connection](int signal) { connection->interrupt(signal); });
  connection->start();
  io.run();

  switch (connection->end()) {
    case TPConnection::End::closed:
      return;
    case TPConnection::End::interrupted:
      throw Interrupted(interrupted_by(connection->signal()));
    case TPConnection::End::failed:
      throw std::runtime_error(connection->error());
  }
}

void TPClient::disconnect() noexcept {
  std::lock_guard lock(impl_->mutex);
  if (impl_->connection != nullptr) {
    impl_->connection->close();
  } else {
    impl_->disconnect_pending = true;
  }
}

void TPClient::state_update(std::string_view id, std::string_view value) {
  impl_->send({{protocol::state_update(id, value), SentValues::Update{STATE_KIND, id, value}}});
}

void TPClient::state_update_many(const std::vector<std::pair<std::string, std::string>>& states) {
  std::vector<Outgoing> messages;
  messages.reserve(states.size());
  for (const auto& [id, value] : states)
    messages.push_back(
        {protocol::state_update(id, value), SentValues::Update{STATE_KIND, id, value}});
  impl_->send(messages);
}

void TPClient::setting_update(std::string_view name, std::string_view value) {
  impl_->send(
      {{protocol::setting_update(name, value), SentValues::Update{SETTING_KIND, name, value}}});
}

void TPClient::choice_update(std::string_view id, const std::vector<std::string>& values) {
  impl_->send({{protocol::choice_update(id, values), std::nullopt}});
}

void TPClient::show_notification(std::string_view id, std::string_view title,
                                 std::string_view message,
                                 const std::vector<NotificationOption>& options) {
  impl_->send({{protocol::show_notification(id, title, message, options), std::nullopt}});
}

}  // namespace host
