// The link against FakeQuellBox over real loopback sockets.
#include "net/ws_link.hpp"
#include "io/timers.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "clock_machine.hpp"
#include "eventually.hpp"
#include "fake_quellbox.hpp"
#include "fake_timers.hpp"
#include "log_capture.hpp"
#include "ws_frame.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::eventually;
using testing_support::FakeQuellBox;
using testing_support::LogCapture;

// Generous bounds: these hold on a loaded machine, and the faults they catch (waiting out a
// 60 s interval or a 60 s attempt) are far beyond them.
constexpr auto PROMPT = 2s;
// Thirty times PROMPT, so a close() that waited out an interval or attempt of this length fails
// its bound clearly. Callers pass LONG_WAIT.count() as a number of seconds, so the constant must
// stay in seconds.
constexpr auto LONG_WAIT = 60s;

// What the callbacks saw, in order.
class Events {
 public:
  // One callback as the recording lambdas saw it; `connected` is sampled by the caller before
  // add() takes the lock.
  struct Event {
    std::string what;  // "open", "message:<text>" or "close:<code>"
    bool connected;    // connected() inside the callback
    Clock::time_point at;
  };

  // The timestamp is taken under the lock, so the times in events_ rise in the order of the vector
  // and two events can be subtracted.
  void add(std::string what, bool connected) {
    std::lock_guard lock(mutex_);
    events_.push_back({std::move(what), connected, Clock::now()});
    cv_.notify_all();
  }

  // Waits until `n` events named `what` have been seen; returns the n-th.
  std::optional<Event> wait_for(const std::string& what, std::size_t n = 1,
                                std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    std::optional<Event> found;
    // The predicate rescans from the first event, so an event recorded before the call still
    // counts, and `n` counts from the start of the test: after one "open", wait_for("open", 2)
    // waits for the next one.
    cv_.wait_for(lock, timeout, [&] {
      std::size_t seen = 0;
      for (const auto& e : events_) {
        // `seen` grows on a matching name alone, because && stops at a mismatch. The count starts
        // at 1, so n = 0 would match nothing and run into the timeout.
        if (e.what == what && ++seen == n) {
          // A copy, since a later push_back may move the vector's elements once the lock is
          // released.
          found = e;
          return true;
        }
      }
      return false;
    });
    // Empty after a timeout, which is why the tests assert on the result before they dereference
    // it.
    return found;
  }

  // A snapshot made under the lock; later callbacks don't change what the caller compares.
  std::vector<std::string> names() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    for (const auto& e : events_)
      result.push_back(e.what);
    return result;
  }

  // rfind with position 0 tests the start of the name alone, so "close:" counts both "close:1000"
  // and "close:1006".
  std::size_t count_prefix(std::string_view prefix) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        events_.begin(), events_.end(), [&](auto& e) { return e.what.rfind(prefix, 0) == 0; }));
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// A loopback port that refuses connections: bound, never listening, so no one else gets it.
class RefusingPort {
 public:
  RefusingPort() : socket_(io_) {
    socket_.open(boost::asio::ip::tcp::v4());
    // Port 0 lets the system choose a free port, which is read back below. Without a listen()
    // call, a connection to it is refused.
    socket_.bind({boost::asio::ip::address_v4::loopback(), 0});
    port_ = socket_.local_endpoint().port();
  }
  std::uint16_t port() const { return port_; }

 private:
  // Declared before socket_, which is built on it and must be destroyed first.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor socket_;
  std::uint16_t port_ = 0;
};

// What a test may add to the recording callbacks; set before the link starts.
struct Hooks {
  // An empty hook is skipped. The recording callbacks read these without a lock, hence the rule to
  // set them before the link starts.
  std::function<void()> on_open;
  std::function<void(std::string_view)> on_message;
  std::function<void()> on_close;
};

// The link as the test thread reaches it: each call runs on the link's loop, and returns (or
// throws) once it has run there; from the loop thread itself (a hook) it runs at once.
class LinkOnLoop {
 public:
  LinkOnLoop(boost::asio::io_context& loop, std::unique_ptr<net::WebSocketLink>& link)
      : loop_(loop), link_(link) {}

  template <class F>
  auto on_loop(F f) -> decltype(f()) {
    if (loop_.get_executor().running_in_this_thread()) return f();
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    boost::asio::post(loop_, [&task] { task(); });
    return result.get();
  }

  void send(std::string text) {
    on_loop([&] { link_->send(std::move(text)); });
  }
  bool connected() {
    return on_loop([&] { return link_->connected(); });
  }
  void retry_now() {
    on_loop([&] { link_->retry_now(); });
  }
  void reconnect_interval_changed() {
    on_loop([&] { link_->reconnect_interval_changed(); });
  }
  void start() {
    on_loop([&] { link_->start(); });
  }
  // Also marks when the close is done.
  void close() {
    on_loop([&] { link_->close([this] { closed_ = true; }); });
  }
  bool closed() const { return closed_; }

 private:
  boost::asio::io_context& loop_;
  std::unique_ptr<net::WebSocketLink>& link_;
  std::atomic<bool> closed_{false};
};

// A fake QuellBox, a refusing port, and one link on a loop of its own whose callbacks record
// into `events` and then run `hooks`. The link is closed, and gone, and its loop ended, before
// the peers go.
class WebSocketLink : public testing::Test {
 protected:
  WebSocketLink() : loop_thread_([this] { loop_.run(); }) {}

  ~WebSocketLink() override {
    if (link_) {
      on_loop_.close();
      EXPECT_TRUE(eventually([&] { return on_loop_.closed(); }));
      on_loop_.on_loop([&] { link_.reset(); });
    }
    work_.reset();
    loop_thread_.join();
  }

  // The link to `host`:`port`, not started yet.
  LinkOnLoop& create(std::uint16_t port, net::LinkLimits limits = {},
                     std::string host = "127.0.0.1") {
    logger_->set_level(spdlog::level::trace);
    io::Machine& machine = fake_clock ? static_cast<io::Machine&>(fake_machine_) : machine_;
    link_ = std::make_unique<net::WebSocketLink>(loop_, peer::Endpoint{std::move(host), port, "/"},
                                                 recording(), logger_, limits, machine);
    return on_loop_;
  }

  // Started, waiting `interval_seconds` between attempts.
  void run_in_background(double interval_seconds) {
    interval_seconds_ = interval_seconds;
    run_in_background();
  }
  void run_in_background() { on_loop_.start(); }

  // The interval the link's owner holds, changed: the link is told.
  void set_interval(std::chrono::duration<double> interval) {
    interval_seconds_ = interval.count();
    on_loop_.reconnect_interval_changed();
  }

  LinkOnLoop& start(std::uint16_t port, double interval_seconds, net::LinkLimits limits = {},
                    std::string host = "127.0.0.1") {
    create(port, limits, std::move(host));
    run_in_background(interval_seconds);
    return on_loop_;
  }

  // Connected, with a 64 KiB send queue, to a QuellBox that has stopped reading (the frame
  // sent here ends the read it had in progress).
  void start_stalled() {
    net::LinkLimits limits;
    limits.max_queued_bytes = 64 * 1024;
    start(quellbox.port(), LONG_WAIT.count(), limits);
    ASSERT_TRUE(events.wait_for("open"));
    quellbox.pause_reading();
    on_loop_.send("pause");
    ASSERT_EQ(quellbox.read_frame(), "pause");
  }

  // With fake_clock set before create(): the reconnection wait on a clock the test moves.
  void advance(std::chrono::milliseconds by) {
    on_loop_.on_loop([&] { fake_timers_.advance(by); });
  }
  // How long until the wait in progress ends, if one is.
  std::optional<std::chrono::milliseconds> wait_left() {
    return on_loop_.on_loop([&]() -> std::optional<std::chrono::milliseconds> {
      const auto left = fake_timers_.next_in();
      if (!left) return std::nullopt;
      return std::chrono::duration_cast<std::chrono::milliseconds>(*left);
    });
  }

  LinkOnLoop& link() { return on_loop_; }
  LogCapture& log() { return *log_; }
  bool returned() const { return on_loop_.closed(); }

  // close(), then how long the link took to be done.
  Clock::duration close_and_join() {
    const auto started = Clock::now();
    on_loop_.close();
    EXPECT_TRUE(eventually([&] { return on_loop_.closed(); }, 10s));
    return Clock::now() - started;
  }

  FakeQuellBox quellbox;
  RefusingPort refusing;
  Events events;
  Hooks hooks;
  bool fake_clock = false;

 private:
  // The lambdas are positional: open, message, close, interval. They are built before link_ is
  // assigned and dereference it only when called, which is after create() has finished.
  net::LinkCallbacks recording() {
    return {
        [this] {
          // The event is recorded before the hook runs, so a hook that throws or closes the link
          // still leaves its event in the list.
          events.add("open", link_->connected());
          if (hooks.on_open) hooks.on_open();
        },
        [this](std::string_view message) {
          events.add("message:" + std::string(message), link_->connected());
          if (hooks.on_message) hooks.on_message(message);
        },
        [this](int code, std::string_view) {
          // Only the code goes into the name; the reason text is dropped, so tests don't depend on
          // its wording.
          events.add("close:" + std::to_string(code), link_->connected());
          if (hooks.on_close) hooks.on_close();
        },
        [this] { return std::chrono::duration<double>(interval_seconds_.load()); },
    };
  }

  std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
  std::shared_ptr<spdlog::logger> logger_ = std::make_shared<spdlog::logger>("link-test", log_);
  std::atomic<double> interval_seconds_{0};  // held here, as the QuellBox client holds it
  boost::asio::io_context loop_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      loop_.get_executor()};
  io::SystemMachine machine_{loop_};
  testing_support::FakeTimers fake_timers_;  // the loop's only
  testing_support::ClockMachine fake_machine_{loop_, fake_timers_};
  std::unique_ptr<net::WebSocketLink> link_;
  LinkOnLoop on_loop_{loop_, link_};
  std::thread loop_thread_;
};

// The log line of a failed attempt, with the platform's text for the error ("Connection
// refused" on Linux).
std::string attempt_failed(boost::asio::error::basic_errors error) {
  // The text before the bar is the level as LogCapture records it, so a match checks the level
  // along with the message.
  return "debug|QuellBox connection attempt failed: " + boost::system::error_code(error).message();
}

// Compared as text with what the box read, so spacing and key order count.
std::string identify() {
  return R"({"source": "plugin", "action": "identify", "identifier": "TouchPortal"})";
}

TEST_F(WebSocketLink, OpenMessagesCloseThenReconnectAfterTheInterval) {
  // Sends from inside the open callback, so the connection must already accept frames at that
  // point. The hook runs again on each reopening.
  hooks.on_open = [this] { link().send(identify()); };
  constexpr double INTERVAL = 0.3;
  start(quellbox.port(), INTERVAL);

  const auto open = events.wait_for("open");
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->connected);
  EXPECT_EQ(quellbox.read_frame(), identify());

  quellbox.send_text("one");
  quellbox.send_text(R"({"action": "update-status"})");
  quellbox.send_text("three");
  ASSERT_TRUE(events.wait_for("message:three"));

  quellbox.close_client();
  const auto closed = events.wait_for("close:1000");
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->connected);

  // The second "open" since the test began, which is the reconnection.
  const auto reopened = events.wait_for("open", 2, 10s);
  ASSERT_TRUE(reopened);
  // Measured between the two callbacks. With an interval of 0.3 s the gap must be at least 0.3 s,
  // which shows the link waited, and less than 5.3 s, which leaves room for a slow machine.
  const auto waited = reopened->at - closed->at;
  EXPECT_GE(waited, std::chrono::duration<double>(INTERVAL));
  EXPECT_LT(waited, std::chrono::duration<double>(INTERVAL) + 5s);
  EXPECT_EQ(quellbox.read_frame(), identify());
  EXPECT_EQ(quellbox.connections(), 2);

  // The whole list is compared, so a doubled, missing or reordered event fails here even though
  // each wait above succeeded.
  EXPECT_EQ(events.names(), (std::vector<std::string>{"open", "message:one",
                                                      R"(message:{"action": "update-status"})",
                                                      "message:three", "close:1000", "open"}));

  // The plugin's own close: a close frame goes out, and no close event comes back.
  EXPECT_LT(close_and_join(), PROMPT);
  EXPECT_FALSE(link().connected());
  EXPECT_TRUE(quellbox.wait_for_client_gone());
  EXPECT_EQ(quellbox.last_close_code(), 1000);
  // Still the one close event from close_client(); the link's own close adds none.
  EXPECT_EQ(events.count_prefix("close:"), 1u);
}

TEST_F(WebSocketLink, HandshakeRequestCarriesOnlyTheStandardFields) {
  // A name instead of the address, so the Host check below shows that the field carries the host
  // as given and not what it resolved to.
  start(quellbox.port(), 0.1, {}, "localhost");
  ASSERT_TRUE(events.wait_for("open"));

  std::istringstream request(quellbox.last_handshake_request());
  std::string line;
  std::getline(request, line);
  EXPECT_EQ(line, "GET / HTTP/1.1\r");
  std::map<std::string, std::string> fields;
  // getline() removes the "\n" but leaves the "\r", so the blank line that ends the header reads
  // as "\r".
  while (std::getline(request, line) && line != "\r") {
    const auto colon = line.find(": ");
    ASSERT_NE(colon, std::string::npos) << line;
    // The 3 covers the colon, the space and the trailing "\r". "Host: localhost:80\r" has 19
    // characters with the colon at 4, so the value starts at 6 and is 19 - 4 - 3 = 12 long:
    // "localhost:80".
    fields[line.substr(0, colon)] = line.substr(colon + 2, line.size() - colon - 3);
  }
  std::set<std::string> names;
  for (const auto& [name, value] : fields)
    names.insert(name);
  // Equality of the sets, so an additional field such as User-Agent or Origin fails the test just
  // as a missing one does.
  EXPECT_EQ(names, (std::set<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                          "Sec-WebSocket-Version"}));
  EXPECT_EQ(fields["Host"], "localhost:" + std::to_string(quellbox.port()));
  EXPECT_EQ(fields["Sec-WebSocket-Version"], "13");
}

TEST_F(WebSocketLink, FailedAttemptsRetryWithoutEventsAndCloseEndsTheWait) {
  start(refusing.port(), 0.05);

  // Several refused attempts, each followed by a wait.
  ASSERT_TRUE(eventually([&] {
    return log().count("debug|QuellBox connection attempt failed: Connection refused") >= 3;
  }));
  EXPECT_TRUE(events.names().empty());
  EXPECT_FALSE(link().connected());
  EXPECT_THROW(link().send(identify()), peer::NotConnected);
}

TEST_F(WebSocketLink, CloseDuringTheWaitReturnsPromptly) {
  start(refusing.port(), LONG_WAIT.count());
  // The logged failure shows that the attempt is over, so the close() below meets the link in its
  // 60 s wait and not in a connect.
  ASSERT_TRUE(log().wait_for(attempt_failed(boost::asio::error::connection_refused)));
  EXPECT_LT(close_and_join(), PROMPT);
  EXPECT_TRUE(events.names().empty());
}

TEST_F(WebSocketLink, CloseDuringAHangingHandshakeReturnsPromptly) {
  quellbox.set_handshake_hang(true);
  net::LinkLimits limits;
  // With the attempt's own limit at 60 s, nothing but close() can end the handshake within PROMPT.
  limits.attempt_timeout = LONG_WAIT;
  start(quellbox.port(), LONG_WAIT.count(), limits);
  ASSERT_TRUE(eventually([&] { return quellbox.tcp_accepts() == 1; }));
  std::this_thread::sleep_for(20ms);  // let the handshake request go out
  EXPECT_LT(close_and_join(), PROMPT);
  // Seen from the box's side: the link dropped the socket and did not leave the handshake open.
  EXPECT_TRUE(eventually([&] { return quellbox.abandoned_handshakes() == 1; }));
  EXPECT_TRUE(events.names().empty());
}

TEST_F(WebSocketLink, HangingHandshakeGivesUpAfterTheAttemptTimeoutAndRetries) {
  quellbox.set_handshake_hang(true);
  net::LinkLimits limits;
  limits.attempt_timeout = 300ms;
  // Taken before the link starts, so the elapsed time includes the whole attempt and the lower
  // bound below can't fail through a late start of the clock.
  const auto started = Clock::now();
  start(quellbox.port(), 0.05, limits);

  ASSERT_TRUE(eventually([&] { return quellbox.abandoned_handshakes() >= 1; }, 10s));
  EXPECT_GE(Clock::now() - started, limits.attempt_timeout);
  EXPECT_TRUE(log().wait_for(attempt_failed(boost::asio::error::timed_out)));
  // A second accept proves that the link tried again after giving up, and did not just drop the
  // first socket.
  ASSERT_TRUE(eventually([&] { return quellbox.tcp_accepts() >= 2; }, 10s));
  EXPECT_TRUE(events.names().empty());

  // Once QuellBox answers again, the next attempt gets through.
  quellbox.set_handshake_hang(false);
  EXPECT_TRUE(events.wait_for("open", 1, 10s));
}

TEST_F(WebSocketLink, CloseGivesUpOnAPeerThatNeverAnswersTheCloseFrame) {
  quellbox.set_unresponsive(true);
  net::LinkLimits limits;
  limits.attempt_timeout = LONG_WAIT;  // also Beast's own limit on a closing handshake
  start(quellbox.port(), 0.1, limits);
  ASSERT_TRUE(events.wait_for("open"));

  // The attempt limit is 60 s, so returning within 2 s means that close() has a shorter limit of
  // its own on waiting for the peer.
  EXPECT_LT(close_and_join(), PROMPT);
  EXPECT_TRUE(quellbox.wait_for_client_gone());
  EXPECT_EQ(events.names(), std::vector<std::string>{"open"});
}

TEST_F(WebSocketLink, DroppedConnectionAndServerRestartReconnect) {
  start(quellbox.port(), 0.05);
  ASSERT_TRUE(events.wait_for("open"));

  quellbox.drop_client();  // no close frame
  // 1006 is the WebSocket code for a connection that ended without a close frame; it is reported
  // locally and not sent by the peer.
  ASSERT_TRUE(events.wait_for("close:1006"));
  ASSERT_TRUE(events.wait_for("open", 2));

  quellbox.stop();
  ASSERT_TRUE(events.wait_for("close:1006", 2));
  // Waiting for a refusal before the box starts again makes sure that the link has failed at least
  // once against the stopped server.
  EXPECT_TRUE(log().wait_for(attempt_failed(boost::asio::error::connection_refused)));
  quellbox.start();
  ASSERT_TRUE(events.wait_for("open", 3));
  quellbox.send_text("after restart");
  EXPECT_TRUE(events.wait_for("message:after restart"));
  EXPECT_EQ(quellbox.connections(), 3);
}

TEST_F(WebSocketLink, OversizedMessageEndsTheConnectionAndTheLinkReconnects) {
  net::LinkLimits limits;
  limits.max_message_bytes = 1024;
  start(quellbox.port(), 0.05, limits);
  ASSERT_TRUE(events.wait_for("open"));

  // The limit is inclusive: exactly 1024 bytes are delivered, and 1025 end the connection.
  const std::string largest(1024, 'a');
  quellbox.send_text(largest);
  quellbox.send_text(std::string(1025, 'b'));
  ASSERT_TRUE(events.wait_for("message:" + largest));
  ASSERT_TRUE(events.wait_for("open", 2));
  EXPECT_TRUE(
      log().contains("warning|QuellBox sent a message over 1024 bytes: connection dropped"));

  quellbox.send_text("next");
  ASSERT_TRUE(events.wait_for("message:next"));
  // The two are the 1024-byte message and "next", so no part of the oversized one reached the
  // callback.
  EXPECT_EQ(events.count_prefix("message:"), 2u);
  EXPECT_EQ(events.count_prefix("close:"), 1u);
  EXPECT_EQ(quellbox.connections(), 2);
}

TEST_F(WebSocketLink, InvalidUtf8TextFrameEndsTheConnectionAndTheLinkReconnects) {
  start(quellbox.port(), 0.05);
  ASSERT_TRUE(events.wait_for("open"));

  quellbox.send_text("before");
  // The bytes 0xff and 0xfe occur in no valid UTF-8. The space after \xfe matters to the compiler
  // too: a hex escape takes in all hex digits that follow, and the "b" of "bytes" is one.
  quellbox.send_text("bad \xff\xfe bytes");
  // The second "open" shows that the bad frame has been dealt with, so "after" goes to the new
  // connection.
  ASSERT_TRUE(events.wait_for("open", 2));
  quellbox.send_text("after");
  ASSERT_TRUE(events.wait_for("message:after"));
  EXPECT_EQ(events.count_prefix("message:"), 2u);
  EXPECT_EQ(events.count_prefix("close:"), 1u);
}

TEST_F(WebSocketLink, BinaryFramesAreIgnored) {
  start(quellbox.port(), 0.05);
  ASSERT_TRUE(events.wait_for("open"));

  // Sent ahead of the text frame on the same connection, so once "text" has arrived the binary
  // frame has been handled and its absence from the events is conclusive.
  quellbox.send_binary("bin");
  quellbox.send_text("text");
  ASSERT_TRUE(events.wait_for("message:text"));
  EXPECT_EQ(events.names(), (std::vector<std::string>{"open", "message:text"}));
  EXPECT_TRUE(log().contains("debug|QuellBox sent a binary frame of 3 bytes: ignored"));
  EXPECT_EQ(quellbox.connections(), 1);
}

TEST_F(WebSocketLink, ConcurrentSendsArriveWholeAndInOrderPerThread) {
  start(quellbox.port(), 0.05);
  ASSERT_TRUE(events.wait_for("open"));

  constexpr int THREADS = 8;
  constexpr int PER_THREAD = 200;
  std::atomic<int> ready{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < THREADS; ++t) {
    senders.emplace_back([&, t] {
      // A starting gate: each thread spins until all 8 are up, so the sends overlap and don't run
      // one thread after another.
      ++ready;
      while (ready < THREADS)
        std::this_thread::yield();
      for (int i = 0; i < PER_THREAD; ++i) {
        // Sizes vary so that frames of different lengths interleave on the socket.
        std::string frame = std::to_string(t) + ":" + std::to_string(i) + ":";
        // The length runs from 0 to 699 letters. For t = 2 and i = 20 it is (740 + 22) % 700 = 62
        // times 'c'.
        frame.append(static_cast<std::size_t>((i * 37 + t * 11) % 700), static_cast<char>('a' + t));
        try {
          link().send(std::move(frame));
        } catch (...) {
          // An exception that left the thread's function would end the whole test program, so it
          // is counted here and checked after the joins.
          ++failures;
        }
      }
    });
  }
  for (auto& sender : senders)
    sender.join();
  EXPECT_EQ(failures, 0);

  // The next index expected from each thread. Frames of different threads may interleave freely;
  // the order within one thread may not change.
  std::vector<int> next(THREADS, 0);
  for (int received = 0; received < THREADS * PER_THREAD; ++received) {
    const auto frame = quellbox.read_frame();
    ASSERT_TRUE(frame) << "after " << received << " frames";
    int t = -1, i = -1;
    char body_start = 0;
    std::istringstream fields(*frame);
    // For "3:17:ddd" this reads t = 3 and takes the first colon into body_start, so the next
    // extraction reads i = 17.
    fields >> t >> body_start;
    ASSERT_TRUE(t >= 0 && t < THREADS) << *frame;
    fields >> i;
    ASSERT_EQ(i, next[static_cast<std::size_t>(t)]) << "thread " << t;
    ++next[static_cast<std::size_t>(t)];
    // Rebuilt from the two numbers alone, so bytes cut off, or mixed in from another thread's
    // frame, show as a difference.
    const std::string expected =
        std::to_string(t) + ":" + std::to_string(i) + ":" +
        std::string(static_cast<std::size_t>((i * 37 + t * 11) % 700), static_cast<char>('a' + t));
    ASSERT_EQ(*frame, expected);
  }
  // All 1600 frames have been read, so anything left over would be a duplicate.
  EXPECT_TRUE(quellbox.drain().empty());
}

// ---- A QuellBox that stops reading --------------------------------------------------------

// A frame of `size` bytes that starts with its sender's numbers: "<thread>:<index>:xxx...".
std::string numbered(int thread, int index, std::size_t size) {
  std::string frame = std::to_string(thread) + ":" + std::to_string(index) + ":";
  // The size is a minimum for the text after the prefix, not a way to cut it: numbered(0, 12, 1)
  // is still "0:12:", 5 bytes, so the numbers can be read back from any frame.
  frame.resize(std::max(size, frame.size()), static_cast<char>('a' + thread % 26));
  return frame;
}

// Sends frames until the link's queue is full, which it reports as such; returns how many
// went.
int fill(LinkOnLoop& link, std::size_t size, int thread = 0) {
  constexpr int AT_MOST = 100000;
  for (int sent = 0; sent < AT_MOST; ++sent) {
    try {
      link.send(numbered(thread, sent, size));
    } catch (const peer::NotConnected&) {
      ADD_FAILURE() << "reported as not connected";
      return sent;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "QuellBox send queue is full");
      return sent;
    }
  }
  ADD_FAILURE() << "the queue never filled";
  return AT_MOST;
}

TEST_F(WebSocketLink, APingWhileFramesWaitIsAnsweredWithAWholePongAfterThem) {
  ASSERT_NO_FATAL_FAILURE(start_stalled());

  constexpr std::size_t SIZE = 16 * 1024;
  // Not compared with a fixed number, since the socket buffers take some frames too and their size
  // depends on the machine.
  const int sent = fill(link(), SIZE);
  quellbox.send_raw(testing_support::ws_frame::make(testing_support::ws_frame::ping, "there?"));
  std::this_thread::sleep_for(50ms);  // the link reads the ping; its pong waits behind the frames
  quellbox.resume_reading();

  for (int i = 0; i < sent; ++i)
    ASSERT_EQ(quellbox.read_frame(), numbered(0, i, SIZE)) << "frame " << i;
  ASSERT_TRUE(eventually([&] { return !quellbox.pongs().empty(); }));
  EXPECT_EQ(quellbox.pongs(), std::vector<std::string>{"there?"});
  // The additional 1 is the "pause" frame that start_stalled() sent on this connection. With 10
  // frames accepted, the pong is expected at position 11, after the last of them.
  EXPECT_EQ(quellbox.pong_positions(),
            std::vector<std::size_t>{static_cast<std::size_t>(sent) + 1});

  // The connection goes on as before.
  link().send("after");
  EXPECT_EQ(quellbox.read_frame(), "after");
  EXPECT_TRUE(link().connected());
  EXPECT_EQ(quellbox.connections(), 1);
}

// Senders on several threads fill the queue while QuellBox, not reading, pings: once it reads
// again it gets every frame that was accepted, whole, once, in each thread's order, and a pong
// for every ping.
TEST_F(WebSocketLink, AStalledQuellBoxThatPingsLosesNothingAndGetsNothingTwice) {
  ASSERT_NO_FATAL_FAILURE(start_stalled());

  constexpr int THREADS = 4;
  constexpr int PINGS = 3;
  constexpr int FULL_TIMES = 3;  // each thread stops after this many refusals
  const auto size_of = [](int t, int i) {
    return static_cast<std::size_t>(1 + (i * 977 + t * 131) % 9000);
  };
  std::vector<std::vector<int>> accepted(THREADS);
  std::atomic<int> other_failures{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < THREADS; ++t) {
    senders.emplace_back([&, t] {
      int refused = 0;
      for (int i = 0; refused < FULL_TIMES && i < 100000; ++i) {
        try {
          link().send(numbered(t, i, size_of(t, i)));
          accepted[static_cast<std::size_t>(t)].push_back(i);
        } catch (const peer::NotConnected&) {
          ++other_failures;
          return;
        } catch (const std::runtime_error& e) {
          if (std::string_view(e.what()) != "QuellBox send queue is full") ++other_failures;
          ++refused;
        }
      }
    });
  }
  for (int p = 0; p < PINGS; ++p) {
    quellbox.send_raw(testing_support::ws_frame::make(testing_support::ws_frame::ping,
                                                      "ping " + std::to_string(p)));
    std::this_thread::sleep_for(10ms);
  }
  for (auto& sender : senders)
    sender.join();
  EXPECT_EQ(other_failures, 0);
  quellbox.resume_reading();

  std::size_t total = 0;
  for (const auto& frames : accepted)
    total += frames.size();
  std::vector<std::size_t> next(THREADS, 0);
  for (std::size_t received = 0; received < total; ++received) {
    const auto frame = quellbox.read_frame();
    ASSERT_TRUE(frame) << "after " << received << " of " << total << " frames";
    const auto t = static_cast<std::size_t>(std::stoi(*frame));
    ASSERT_LT(t, accepted.size()) << frame->substr(0, 40);
    ASSERT_LT(next[t], accepted[t].size()) << "a frame too many from thread " << t;
    const int i = accepted[t][next[t]++];
    ASSERT_EQ(*frame, numbered(static_cast<int>(t), i, size_of(static_cast<int>(t), i)));
  }
  ASSERT_TRUE(eventually([&] { return quellbox.pongs().size() == PINGS; }));
  for (int p = 0; p < PINGS; ++p)
    EXPECT_EQ(quellbox.pongs()[static_cast<std::size_t>(p)], "ping " + std::to_string(p));
  link().send("after");
  EXPECT_EQ(quellbox.read_frame(), "after");
  EXPECT_TRUE(quellbox.drain().empty());
  EXPECT_EQ(quellbox.connections(), 1);
}

TEST_F(WebSocketLink, SendOutsideAConnectionThrowsNotConnected) {
  auto& idle = create(quellbox.port());
  EXPECT_FALSE(idle.connected());
  EXPECT_THROW(idle.send(identify()), peer::NotConnected);

  run_in_background(0.05);
  ASSERT_TRUE(quellbox.wait_for_client());
  ASSERT_TRUE(eventually([&] { return link().connected(); }));
  close_and_join();
  EXPECT_FALSE(link().connected());
  EXPECT_THROW(link().send(identify()), peer::NotConnected);
}

TEST_F(WebSocketLink, SendQueueIsBounded) {
  net::LinkLimits limits;
  limits.max_queued_bytes = 100;
  start(quellbox.port(), 0.05, limits);
  ASSERT_TRUE(events.wait_for("open"));

  try {
    link().send(std::string(101, 'x'));
    ADD_FAILURE() << "a frame over the limit was queued";
  } catch (const peer::NotConnected&) {
    ADD_FAILURE() << "reported as not connected";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "QuellBox send queue is full");
  }
  link().send(std::string(100, 'y'));
  EXPECT_EQ(quellbox.read_frame(), std::string(100, 'y'));
  EXPECT_TRUE(link().connected());
}

TEST_F(WebSocketLink, CloseBeforeStartIsDoneAtOnceAndStartsNothing) {
  auto& unstarted = create(quellbox.port());
  unstarted.close();
  unstarted.close();
  EXPECT_TRUE(eventually([&] { return unstarted.closed(); }));
  unstarted.start();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(quellbox.tcp_accepts(), 0);
  EXPECT_TRUE(events.names().empty());
}

TEST_F(WebSocketLink, ConcurrentAndRepeatedCloseOnAnOpenConnection) {
  start(quellbox.port(), LONG_WAIT.count());
  ASSERT_TRUE(events.wait_for("open"));

  std::vector<std::thread> closers;
  for (int i = 0; i < 4; ++i) {
    closers.emplace_back([&] {
      // Eight calls from four threads, together with the one in close_and_join(), all racing on
      // one open connection.
      link().close();
      link().close();
    });
  }
  EXPECT_LT(close_and_join(), PROMPT);
  for (auto& closer : closers)
    closer.join();
  // A close() after run() has returned must do nothing; no close event is recorded for any of
  // these calls.
  link().close();
  EXPECT_EQ(events.names(), std::vector<std::string>{"open"});
}

// The plugin's last command before it closes the link (push-to-talk's mute at shutdown) must
// reach QuellBox, however many frames are still queued ahead of it.
TEST_F(WebSocketLink, FramesSentBeforeCloseGoOutBeforeTheCloseFrame) {
  start(quellbox.port(), LONG_WAIT.count());
  ASSERT_TRUE(events.wait_for("open"));
  ASSERT_TRUE(quellbox.wait_for_client());
  const std::string bulk(64 * 1024, 'x');
  // 8 × 64 KiB = 512 KiB ahead of "last". The default limits apply here, so all of it has to fit
  // in the send queue or send() would throw.
  for (int i = 0; i < 8; ++i)
    link().send(bulk);
  link().send("last");
  EXPECT_LT(close_and_join(), PROMPT);
  // Read after the link has gone: the box received these frames ahead of the close frame, in the
  // order they were sent.
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(quellbox.read_frame(), bulk);
  EXPECT_EQ(quellbox.read_frame(), "last");
  ASSERT_TRUE(quellbox.wait_for_client_gone());
  EXPECT_EQ(quellbox.last_close_code(), 1000);
}

TEST_F(WebSocketLink, CloseFromInsideACallbackEndsTheRun) {
  hooks.on_message = [this](std::string_view) { link().close(); };
  start(quellbox.port(), LONG_WAIT.count());
  ASSERT_TRUE(events.wait_for("open"));
  quellbox.send_text("stop");
  // Polled without close_and_join(), whose own close() would end the run and hide a callback's
  // close() that had no effect.
  EXPECT_TRUE(eventually([&] { return returned(); }));
  EXPECT_EQ(events.names(), (std::vector<std::string>{"open", "message:stop"}));
}

TEST_F(WebSocketLink, CallbackExceptionsAreLoggedAndContained) {
  hooks.on_open = [] { throw std::runtime_error("open failed"); };
  hooks.on_message = [](std::string_view message) {
    if (message == "bad") throw std::runtime_error("message failed");
    // Not a std::exception, so it has no what() to log; this is the "unknown exception" line
    // below.
    if (message == "odd") throw 42;
  };
  hooks.on_close = [] { throw std::runtime_error("close failed"); };
  start(quellbox.port(), 0.05);

  ASSERT_TRUE(events.wait_for("open"));
  quellbox.send_text("bad");
  quellbox.send_text("odd");
  quellbox.send_text("good");
  // The third message arriving shows that neither exception before it ended the connection or the
  // delivery of messages.
  ASSERT_TRUE(events.wait_for("message:good"));
  quellbox.close_client();
  // The close hook has thrown by now, and the link still reconnected.
  ASSERT_TRUE(events.wait_for("open", 2));

  EXPECT_TRUE(log().contains("error|QuellBox websocket callback failed: open failed"));
  EXPECT_TRUE(log().contains("error|QuellBox websocket callback failed: message failed"));
  EXPECT_TRUE(log().contains("error|QuellBox websocket callback failed: unknown exception"));
  EXPECT_TRUE(log().contains("error|QuellBox websocket callback failed: close failed"));
}

// ---- The reconnection interval changed while the link runs ---------------------------------

constexpr auto REFUSED_ATTEMPT = "debug|QuellBox connection attempt failed: Connection refused";

// On the fake clock: the attempts are real, refused at once by the port; the waits between
// them pass only when the test moves the clock.
class ReconnectionWait : public WebSocketLink {
 protected:
  ReconnectionWait() { fake_clock = true; }

  // Refused attempts so far; waits until `n` have been, if it can.
  std::size_t refused(std::size_t n) {
    eventually([&] { return log().count(REFUSED_ATTEMPT) >= n; });
    return log().count(REFUSED_ATTEMPT);
  }
};

using std::chrono::milliseconds;

TEST_F(ReconnectionWait, AShorterIntervalEndsTheWaitInProgressAndLastsForLaterWaits) {
  start(refusing.port(), 60);
  ASSERT_EQ(refused(1), 1u);
  ASSERT_TRUE(eventually([&] { return wait_left() == milliseconds(60'000); }));
  advance(1000ms);
  set_interval(200ms);
  // The wait began a second ago: with 0.2 s its end has passed, and the attempt comes now.
  const auto left = wait_left();
  ASSERT_TRUE(left);
  EXPECT_LE(*left, 0ms);
  advance(0ms);
  ASSERT_EQ(refused(2), 2u);
  // Each later wait is the new interval.
  ASSERT_TRUE(eventually([&] { return wait_left() == milliseconds(200); }));
  advance(199ms);
  EXPECT_EQ(refused(2), 2u);
  advance(1ms);
  EXPECT_EQ(refused(3), 3u);
}

TEST_F(ReconnectionWait, ALongerIntervalExtendsTheWaitInProgress) {
  start(refusing.port(), 2.0);
  ASSERT_EQ(refused(1), 1u);
  ASSERT_TRUE(eventually([&] { return wait_left() == milliseconds(2000); }));
  set_interval(60s);
  EXPECT_EQ(wait_left(), milliseconds(60'000));
  advance(4000ms);  // twice the old interval
  EXPECT_EQ(wait_left(), milliseconds(56'000));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log().count(REFUSED_ATTEMPT), 1u);

  // Back to a short one: its time since the wait began has passed, so the attempt comes now.
  set_interval(200ms);
  advance(0ms);
  EXPECT_EQ(refused(2), 2u);
}

TEST_F(ReconnectionWait, AnIntervalChangedBeforeStartIsTheOneItWaits) {
  create(refusing.port());
  set_interval(50ms);
  run_in_background();
  ASSERT_EQ(refused(1), 1u);
  EXPECT_TRUE(eventually([&] { return wait_left() == milliseconds(50); }));
}

TEST_F(ReconnectionWait, CloseDuringTheWaitEndsItWithoutAnAttempt) {
  start(refusing.port(), 60);
  ASSERT_EQ(refused(1), 1u);
  ASSERT_TRUE(eventually([&] { return wait_left().has_value(); }));
  close_and_join();
  EXPECT_EQ(wait_left(), std::nullopt);
  advance(60'000ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log().count(REFUSED_ATTEMPT), 1u);
}

TEST_F(WebSocketLink, IntervalChangesWhileConnectedApplyToTheNextWait) {
  start(quellbox.port(), LONG_WAIT.count());
  ASSERT_TRUE(events.wait_for("open"));
  // No wait is in progress here. If the link kept the 60 s it started with, the second "open"
  // would miss its 10 s bound.
  set_interval(50ms);
  quellbox.drop_client();
  EXPECT_TRUE(events.wait_for("open", 2, 10s));
}

TEST_F(WebSocketLink, RetryNowEndsTheWaitAndOtherwiseOnlySaysWhyNot) {
  quellbox.stop();
  start(quellbox.port(), LONG_WAIT.count());
  ASSERT_TRUE(log().wait_for(REFUSED_ATTEMPT));
  quellbox.start();
  link().retry_now();
  ASSERT_TRUE(events.wait_for("open", 1, 10s)) << "a minute's wait ended at once";
  EXPECT_TRUE(log().contains("debug|Trying QuellBox again now"));
  link().retry_now();
  EXPECT_TRUE(log().wait_for("debug|Not trying QuellBox again now: connected already"));

  // A failure after the retry waits the whole interval again.
  quellbox.stop();
  ASSERT_TRUE(events.wait_for("close:1006"));
  link().retry_now();
  ASSERT_TRUE(eventually([&] { return log().count(REFUSED_ATTEMPT) >= 2; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(log().count(REFUSED_ATTEMPT), 2u);
}

TEST_F(WebSocketLink, LocalhostIsTheLoopbackWithoutALookup) {
  // The fake listens on 127.0.0.1 only: ::1 is refused, then 127.0.0.1 answers.
  start(quellbox.port(), 0.05, {}, "localhost");
  ASSERT_TRUE(events.wait_for("open", 1, 10s));
}

// ---- Reachability in the log ----------------------------------------------------------------

TEST_F(WebSocketLink, UnreachableIsOneWarningAndBackIsOneInfoLine) {
  const std::string url = "ws://127.0.0.1:" + std::to_string(quellbox.port()) + "/";
  const std::string unreachable = "warning|QuellBox is not reachable at " + url +
                                  " (Connection refused); trying again every 0.05 s";
  const std::string reachable = "info|QuellBox reachable again at " + url;
  // Stopped before the link starts, so its first attempt is refused. The port number was read
  // beforehand and is the same after the restart.
  quellbox.stop();
  start(quellbox.port(), 0.05);

  // Many failed attempts, one warning.
  ASSERT_TRUE(eventually([&] { return log().count(REFUSED_ATTEMPT) >= 5; }));
  EXPECT_EQ(log().count(unreachable), 1u);
  EXPECT_EQ(log().count(reachable), 0u);

  quellbox.start();
  ASSERT_TRUE(events.wait_for("open", 1, 10s));
  EXPECT_EQ(log().count(reachable), 1u);

  // A connection lost: one warning, and one info line when it is open again.
  const std::string lost =
      "warning|QuellBox connection to " + url + " lost; trying again every 0.05 s";
  quellbox.drop_client();
  ASSERT_TRUE(events.wait_for("open", 2, 10s));
  // The loss has a warning of its own, so the count of `unreachable` stays at 1 while `reachable`
  // rises to 2.
  EXPECT_EQ(log().count(lost), 1u);
  EXPECT_EQ(log().count(unreachable), 1u);
  EXPECT_EQ(log().count(reachable), 2u);

  // Lost, and attempts fail again: the loss's warning only, then one info line.
  quellbox.stop();
  ASSERT_TRUE(events.wait_for("close:1006", 2));
  // Polled, since the log line need not be there yet when the close event is recorded.
  ASSERT_TRUE(eventually([&] { return log().count(lost) >= 2; }));
  // Taken as a base because refusals from the first part are already counted; three more show that
  // repeated failures after a loss add no warning.
  const auto failed_before = log().count(REFUSED_ATTEMPT);
  ASSERT_TRUE(eventually([&] { return log().count(REFUSED_ATTEMPT) >= failed_before + 3; }));
  EXPECT_EQ(log().count(lost), 2u);
  EXPECT_EQ(log().count(unreachable), 1u);
  quellbox.start();
  ASSERT_TRUE(events.wait_for("open", 3, 10s));
  EXPECT_EQ(log().count(reachable), 3u);
}

TEST_F(WebSocketLink, AFirstAttemptThatSucceedsLogsNothingAboutReachability) {
  start(quellbox.port(), 0.05);
  ASSERT_TRUE(events.wait_for("open"));
  for (const auto& line : log().lines()) {
    // The bare word matches both the "not reachable" warning and the "reachable again" line, so
    // neither may appear.
    EXPECT_EQ(line.find("reachable"), std::string::npos) << line;
  }
}

}  // namespace
