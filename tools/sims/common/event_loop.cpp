/*
 * Wraps one io_context, whose handlers run on the thread that calls run(); tasks from elsewhere
 * are queued to it.
 */
#include "event_loop.hpp"

#include <csignal>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

namespace sims {

namespace asio = boost::asio;

struct EventLoop::Impl {
  // Declared first because the other two are built on it and must be destroyed before it. The work
  // guard keeps run() from returning while idle.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::signal_set signals{io, SIGINT, SIGTERM};
};

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {
  impl_->signals.async_wait([this](const boost::system::error_code& ec, int) {
    if (!ec) stop();
  });
}

EventLoop::~EventLoop() = default;

void EventLoop::run() {
  impl_->io.run();
}

void EventLoop::stop() {
  impl_->io.stop();
}

void EventLoop::post(std::function<void()> task) {
  asio::post(impl_->io, std::move(task));
}

void EventLoop::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  // The handler shares ownership of the timer; destroyed at the end of this function, the timer
  // would cancel its wait and the task would not run.
  auto timer = std::make_shared<asio::steady_timer>(impl_->io, delay);
  timer->async_wait([timer, task = std::move(task)](const boost::system::error_code& ec) {
    if (!ec) task();
  });
}

asio::io_context& EventLoop::context() {
  return impl_->io;
}

}  // namespace sims
