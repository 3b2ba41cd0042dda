// The io thread of a fake: every socket of the fake lives on it, and the test thread reaches it
// through post() and run(). It keeps running while nothing is pending (a paused or hung
// connection has no operation in flight).
#pragma once

#include <exception>
#include <future>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace testing_support {

class IoThread {
 public:
  IoThread() : thread_([this] { io_.run(); }) {}
  ~IoThread() {
    finish([] {});
  }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  boost::asio::io_context& context() { return io_; }

  template <class F>
  void post(F f) {
    boost::asio::post(io_, std::move(f));
  }

  // Runs `f` on the io thread and waits for it, passing on what it throws.
  template <class F>
  void run(F f) {
    if (io_.get_executor().running_in_this_thread()) return f();
    std::promise<void> done;
    auto result = done.get_future();
    post([&] {
      try {
        f();
        done.set_value();
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    });
    result.get();
  }

  // Runs `last` (closing what the fake holds), then stops the thread and joins it; what it
  // throws is passed over. The owner calls this before its sockets go.
  template <class F>
  void finish(F last) {
    if (!thread_.joinable()) return;
    try {
      run(std::move(last));
    } catch (...) {
    }
    work_.reset();
    io_.stop();
    thread_.join();
  }

 private:
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::thread thread_;
};

}  // namespace testing_support
