// How connect() ends: Touch Portal going away, disconnect(), signals, and failures.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>

#ifdef SIGPIPE
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "client_harness.hpp"
#include "joining_thread.hpp"
#include "latch.hpp"

namespace host_test {
namespace {

// The platform's text for an error ("Connection refused" on Linux).
std::string Message(boost::asio::error::basic_errors error) {
  // Takes the text from the error code itself, so the expected messages follow the platform the
  // test runs on.
  return boost::system::error_code(error).message();
}

TEST(End, TouchPortalClosingTheSocketIsANormalEnd) {
  ClientRun run;
  run.record_all_events();
  run.start_paired();
  // The line is handled before the close, so the end comes on a connection that was in use and has
  // nothing pending.
  run.tp.send_line(action_line("last"));
  ASSERT_TRUE(run.recorder.wait_for(1));
  run.tp.close_connection();
  run.expect_normal_end();
  EXPECT_TRUE(run.tp.wait_for_plugin_close());
  // The loop is the plugin's: it runs on after the connection.
  EXPECT_FALSE(run.loop.loop().stopped());
  // Getting a value back shows that the loop still runs work posted to it, which stopped() alone
  // would not.
  EXPECT_EQ(run.on_loop([] { return 7; }), 7);
}

TEST(End, AResetConnectionIsAFailure) {
  ClientRun run;
  run.start_paired();
  // A reset, unlike the orderly close in the test before, has to come out of connect() as an
  // error.
  run.tp.reset_connection();
  EXPECT_EQ(run.end_error(),
            "Touch Portal connection failed: " + Message(boost::asio::error::connection_reset));
  EXPECT_FALSE(run.loop.loop().stopped());
}

TEST(End, NothingListeningIsAClearFailure) {
  // A bound socket that does not listen refuses connections for as long as it is held.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor bound(io);
  bound.open(boost::asio::ip::tcp::v4());
  // Port 0 lets the system pick a free port; local_endpoint() then tells which one it was.
  bound.bind({boost::asio::ip::address_v4::loopback(), 0});
  const auto port = bound.local_endpoint().port();

  auto log = std::make_shared<LogCapture>();
  LoopThread loop;
  io::SystemMachine machine(loop.loop());
  host::TPClient client(loop.loop(), machine, "QuellBox", {"127.0.0.1", port},
                        std::make_shared<spdlog::logger>("t", log));
  try {
    // Called on the test's thread, which it blocks, while the loop runs on its own thread.
    // Returning normally would be the failure here, hence ADD_FAILURE behind it.
    client.connect();
    ADD_FAILURE() << "connect() returned";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot connect to Touch Portal at 127.0.0.1:" + std::to_string(port) + ": " +
                  Message(boost::asio::error::connection_refused));
#ifdef __linux__
    EXPECT_THAT(e.what(), ::testing::EndsWith(": Connection refused"));
#endif
  }
  // After a failed attempt the client counts as not connected: sending throws, and disconnect() is
  // still accepted.
  EXPECT_THROW(loop.run([&] { client.state_update("s", "v"); }), peer::NotConnected);
  client.disconnect();
}

TEST(Connect, AHostNameIsResolved) {
  FakeTouchPortal tp;
  LoopThread loop;
  io::SystemMachine machine(loop.loop());
  // Built without a logger, which the client has to put up with, and with a name in place of an
  // address.
  host::TPClient client(loop.loop(), machine, "QuellBox", {"localhost", tp.port()}, nullptr);
  auto result = std::async(std::launch::async, [&] { client.connect(); });
  ASSERT_TRUE(tp.wait_for_plugin());
  EXPECT_EQ(tp.read_line(), PAIR_LINE);
  client.disconnect();
  EXPECT_EQ(result.wait_for(10s), std::future_status::ready);
}

TEST(Disconnect, BeforeConnectMakesConnectReturnAtOnce) {
  ClientRun run;
  // Two calls with no connection to end: the request is remembered until connect() is called, and
  // the second changes nothing. That no plugin turns up within 200 ms shows that connect() did not
  // even dial.
  run.client.disconnect();
  run.client.disconnect();
  run.start();
  run.expect_normal_end();
  EXPECT_FALSE(run.tp.wait_for_plugin(200ms));
}

TEST(Disconnect, RepeatedAndConcurrentFromManyThreadsFlushesAndEndsQuickly) {
  ClientRun run;
  run.record_all_events();
  run.start_paired();
  run.on_loop([&] { run.client.state_update("queued", "before disconnect"); });
  testing_support::Latch go(1);
  std::chrono::steady_clock::time_point start;
  {
    // The threads are joined at the end of this block, so all 400 calls (8 threads, 50 each) have
    // returned before the end is checked. The latch holds them back until all are started, which
    // makes the calls overlap.
    std::vector<testing_support::JoiningThread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        go.wait();
        for (int n = 0; n < 50; ++n)
          run.client.disconnect();
      });
    }
    // Taken before the latch opens, so the time includes the calls themselves and the joining of
    // the threads.
    start = std::chrono::steady_clock::now();
    go.count_down();
  }
  run.expect_normal_end();
  const auto took = std::chrono::steady_clock::now() - start;
  std::cout << "[ figure ] disconnect() to connect() returning: "
            << std::chrono::duration<double, std::milli>(took).count() << " ms\n";
  // Touch Portal kills a plugin about 0.5 s after closePlugin; a generous bound well below that
  // catches an end that waits for a timeout instead.
  EXPECT_LT(took, 450ms);
  // Read only after connect() has returned: what was queued before disconnect() must still have
  // been sent.
  EXPECT_EQ(run.tp.read_line(),
            R"({"type":"stateUpdate","id":"queued","value":"before disconnect"})");
  EXPECT_TRUE(run.tp.wait_for_plugin_close());
  run.client.disconnect();  // after the end too
}

TEST(Disconnect, FromAHandlerAsThePluginDoesOnClosePlugin) {
  ClientRun run;
  run.client.set_handlers({.onShutdown = [&](const host::Close&) {
    // Order matters here: the update made before disconnect() is still sent, while one made after
    // it throws at once, even though the handler has not returned yet.
    run.client.state_update("last", "words");
    run.client.disconnect();
    EXPECT_THROW(run.client.state_update("too", "late"), peer::NotConnected);
  }});
  run.start_paired();
  run.tp.send_line(R"({"type":"closePlugin","pluginId":"QuellBox"})");
  run.expect_normal_end();
  run.client.disconnect();  // as main() does after connect() has returned
  EXPECT_EQ(run.tp.read_line(), R"({"type":"stateUpdate","id":"last","value":"words"})");
  EXPECT_TRUE(run.tp.wait_for_plugin_close());
  // closePlugin itself was handled: nothing is reported left over.
  for (const std::string& record : run.log->lines())
    EXPECT_THAT(record, ::testing::Not(::testing::HasSubstr("not yet handled")));
}

TEST(Signals, SigintAndSigtermEndTheConnectionAsInterruptedSayingWhich) {
  using By = host::Interrupted::By;
  struct Case {
    int signal;
    By by;
  };
  std::vector<Case> cases{{SIGINT, By::keyboard}, {SIGTERM, By::termination}};
#ifdef SIGBREAK
  cases.push_back({SIGBREAK, By::keyboard});  // Ctrl-Break in a Windows console
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    ClientRun run;
    run.start_paired();
    run.on_loop([&] { run.client.state_update("queued", "before the signal"); });
    // Read before the signal is raised, so the update cannot be lost to the interruption.
    EXPECT_EQ(run.tp.read_line(),
              R"({"type":"stateUpdate","id":"queued","value":"before the signal"})");
    // std::raise() signals the thread that calls it, so the signal arrives on a thread that is
    // neither the loop's nor the one in connect(). Joining it makes sure that the signal has been
    // raised before the end is awaited.
    std::thread([signal = c.signal] { std::raise(signal); }).join();
    std::exception_ptr error;
    ASSERT_TRUE(run.ended(10s, error));
    ASSERT_TRUE(error) << "connect() returned normally";
    // Rethrown by hand because both the text and the source of the signal are checked: SIGINT must
    // give keyboard, SIGTERM termination. Any other exception is reported as a failure of this
    // case.
    try {
      std::rethrow_exception(error);
    } catch (const host::Interrupted& e) {
      EXPECT_STREQ(e.what(), "interrupted");
      EXPECT_EQ(e.by, c.by);
    } catch (...) {
      ADD_FAILURE() << "connect() did not throw Interrupted";
    }
    EXPECT_TRUE(run.tp.wait_for_plugin_close());
    EXPECT_THROW(run.on_loop([&] { run.client.state_update("s", "v"); }), peer::NotConnected);
  }
}

TEST(Signals, TheInterruptIsOfTheTypeMainCatches) {
  ClientRun run;
  run.start_paired();
  std::thread([] { std::raise(SIGINT); }).join();
  std::exception_ptr error;
  ASSERT_TRUE(run.ended(10s, error));
  EXPECT_THROW(std::rethrow_exception(error), host::Interrupted);
}

TEST(Connect, OnTheLoopsThreadIsRefused) {
  ClientRun run;
  // connect() blocks until the connection ends, and the loop has to keep running meanwhile; on the
  // loop's own thread it would hold up the very work it waits for. It throws before dialling, so
  // no plugin appears.
  EXPECT_THROW(run.on_loop([&] { run.client.connect(); }), std::logic_error);
  EXPECT_FALSE(run.tp.wait_for_plugin(200ms));
}

TEST(Connect, TwiceAtOnceIsRefusedAndAFreshConnectionFollowsAnEnd) {
  ClientRun run;
  run.start_paired();
  // The refused call must leave the running connection alone, which the normal end after the close
  // confirms.
  EXPECT_THROW(run.client.connect(), std::logic_error);
  run.tp.close_connection();
  run.expect_normal_end();

  run.start();  // a new stream for the new attempt
  ASSERT_TRUE(run.tp.wait_for_plugin());
  EXPECT_EQ(run.tp.read_line(), PAIR_LINE);
  // Goes over the new connection: the end of the first must not leave the client refusing to send.
  run.on_loop([&] { run.client.state_update("second", "connection"); });
  EXPECT_EQ(run.tp.read_line(), R"({"type":"stateUpdate","id":"second","value":"connection"})");
}

}  // namespace
}  // namespace host_test
