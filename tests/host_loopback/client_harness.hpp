// A TPClient connected to a FakeTouchPortal on loopback, its connect() running on a thread of
// its own as main's does, its loop run by another, its log captured, and a recorder for the
// events its handlers see.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "fake_touch_portal.hpp"
#include "host/tp_client.hpp"
#include "io/machine.hpp"
#include "log_capture.hpp"

namespace host_test {

using namespace std::chrono_literals;
using testing_support::FakeTouchPortal;
using testing_support::LogCapture;

inline constexpr std::string_view PAIR_LINE = R"({"type":"pair","id":"QuellBox"})";

using EventData = decltype(host::Event::data);

struct Delivered {
  std::string event;
  EventData data;
  std::thread::id thread;
};

// The action id of an action or a hold, "?" for the other events.
inline std::string action_id_of(const EventData& data) {
  if (const auto* action = std::get_if<host::Action>(&data)) return action->action_id;
  if (const auto* hold = std::get_if<host::Hold>(&data)) return hold->action_id;
  return "?";
}

// Collects what the handlers receive.
class Recorder {
 public:
  // Handlers for every event, each recording under its handler's name.
  host::TPHandlers handlers() {
    return {
        .onConnect = handler<host::Info>("onConnect"),
        .onSettingUpdate = handler<host::SettingsChange>("onSettingUpdate"),
        .onAction = handler<host::Action>("onAction"),
        .onHold_down = handler<host::Hold>("onHold_down"),
        .onHold_up = handler<host::Hold>("onHold_up"),
        .onShutdown = handler<host::Close>("onShutdown"),
        .onNotificationOptionClicked =
            handler<host::NotificationClick>("onNotificationOptionClicked"),
    };
  }

  template <class Data>
  std::function<void(const Data&)> handler(std::string event) {
    return [this, event = std::move(event)](const Data& data) { record(event, data); };
  }

  void record(std::string event, EventData data) {
    {
      std::lock_guard lock(mutex_);
      delivered_.push_back({std::move(event), std::move(data), std::this_thread::get_id()});
    }
    changed_.notify_all();
  }

  // Waits until `count` events have been delivered; false on timeout.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return delivered_.size() >= count; });
  }

  std::vector<Delivered> delivered() {
    std::lock_guard lock(mutex_);
    return delivered_;
  }

  // The "actionId" members of what was delivered, in delivery order.
  std::vector<std::string> action_ids() {
    std::vector<std::string> ids;
    for (const auto& d : delivered())
      ids.push_back(action_id_of(d.data));
    return ids;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Delivered> delivered_;
};

// The event loop a client lives on, as the plugin's: one io_context run by a thread of its own
// until it is destroyed, idle or not.
class LoopThread {
 public:
  LoopThread() : thread_([this] { loop_.run(); }) {}
  ~LoopThread() {
    work_.reset();
    thread_.join();
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  boost::asio::io_context& loop() { return loop_; }
  std::thread::id id() const { return thread_.get_id(); }

  // Runs `f` on the loop's thread and waits for it, passing on what it returns or throws: the
  // update calls are made there.
  template <class F>
  auto run(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    boost::asio::post(loop_, [&task] { task(); });
    return result.get();
  }

 private:
  boost::asio::io_context loop_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(loop_);
  std::thread thread_;
};

// A fake Touch Portal, a client pointed at it, and connect() on its own thread.
class ClientRun {
 public:
  explicit ClientRun(std::string plugin_id = "QuellBox")
      : log(std::make_shared<LogCapture>()),
        logger(std::make_shared<spdlog::logger>("tp_client_test", log)),
        client(loop.loop(), machine, std::move(plugin_id), peer::Endpoint{"127.0.0.1", tp.port()},
               logger) {
    logger->set_level(spdlog::level::debug);
  }

  ~ClientRun() {
    client.disconnect();
    if (connect_result.valid()) connect_result.wait();
  }

  // Every event recorded under its handler's name.
  void record_all_events() { client.set_handlers(recorder.handlers()); }

  void start() {
    connect_result = std::async(std::launch::async, [this] {
      std::call_once(connect_thread_once_,
                     [this] { connect_thread_id_.set_value(std::this_thread::get_id()); });
      client.connect();
    });
  }

  // start() and the pair line read.
  void start_paired() {
    start();
    ASSERT_TRUE(tp.wait_for_plugin());
    ASSERT_EQ(tp.read_line(), PAIR_LINE);
  }

  // The thread of the first connect().
  std::thread::id connect_thread() { return connect_thread_.get(); }

  // Queues `f` on the client's loop, without waiting.
  template <class F>
  void post(F f) {
    boost::asio::post(loop.loop(), std::move(f));
  }

  // Runs `f` on the client's loop, where the update calls are made, and waits for it.
  template <class F>
  auto on_loop(F f) -> decltype(f()) {
    return loop.run(std::move(f));
  }

  // True when connect() has returned within `timeout`; its exception, if any, in `error`.
  bool ended(std::chrono::milliseconds timeout, std::exception_ptr& error) {
    if (connect_result.wait_for(timeout) != std::future_status::ready) return false;
    try {
      connect_result.get();
    } catch (...) {
      error = std::current_exception();
    }
    return true;
  }

  // Asserts that connect() returned normally within a generous time.
  void expect_normal_end() {
    std::exception_ptr error;
    ASSERT_TRUE(ended(10s, error)) << "connect() did not return";
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "connect() threw: " << e.what();
      }
    }
  }

  // The message of what connect() threw, "" when it returned normally.
  std::string end_error() {
    std::exception_ptr error;
    if (!ended(10s, error)) return "connect() did not return";
    if (!error) return "";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "?";
  }

  FakeTouchPortal tp;
  LoopThread loop;  // outlives the client, as the plugin's does
  io::SystemMachine machine{loop.loop()};
  std::shared_ptr<LogCapture> log;
  std::shared_ptr<spdlog::logger> logger;
  Recorder recorder;
  host::TPClient client;
  std::future<void> connect_result;

 private:
  std::once_flag connect_thread_once_;
  std::promise<std::thread::id> connect_thread_id_;
  std::shared_future<std::thread::id> connect_thread_ = connect_thread_id_.get_future().share();
};

inline std::string action_line(std::string_view action_id) {
  return R"({"type":"action","pluginId":"QuellBox","actionId":")" + std::string(action_id) +
         R"(","data":[]})";
}

}  // namespace host_test
