// The simulator's in-memory connection: its bound stalls writes as a full socket does, reads
// are cut and held as told, and both ends close as TCP's do. And the write gate on it, where a
// connection that fails under a sender makes the send fail.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include "net/write_gate.hpp"
#include "sim_stream.hpp"
#include "tables/peer.hpp"

namespace {

namespace asio = boost::asio;
using io::error_code;

class SimConnection : public testing::Test {
 protected:
  // Each read takes at most `cut` bytes.
  std::size_t cut = 1000;
  std::string tapped[2];
  asio::io_context loop;
  std::shared_ptr<sim::Connection> connection = std::make_shared<sim::Connection>(
      loop, 8, [this](std::size_t n) { return std::min(n, cut); },
      [this](sim::Connection::Side side, std::string_view bytes) { tapped[side] += bytes; });
  std::unique_ptr<io::Stream> end = connection->plugin_end();

  static io::WriteBuffers bytes(const std::string& text) {
    return {asio::buffer(text), asio::const_buffer()};
  }

  // A read of the plugin's, and what it completed with once the loop has run.
  struct Read {
    std::array<char, 64> into{};
    std::optional<std::pair<error_code, std::string>> result;
  };
  void read(Read& r) {
    end->async_read_some(asio::buffer(r.into), [&r](const error_code& ec, std::size_t n) {
      r.result = {ec, std::string(r.into.data(), n)};
    });
  }
  void run() {
    loop.restart();
    loop.poll();
  }
};

TEST_F(SimConnection, WritesStallAtTheCapacityUntilThePeerReads) {
  error_code ec;
  const std::string twelve = "abcdefghijkl";
  EXPECT_EQ(end->write_some(bytes(twelve), ec), 8u);
  EXPECT_FALSE(ec);
  EXPECT_EQ(end->write_some(bytes(twelve), ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);

  std::optional<std::size_t> written;
  const std::string rest = "ijkl";
  end->async_write_some(bytes(rest), [&](const error_code& e, std::size_t n) {
    EXPECT_FALSE(e);
    written = n;
  });
  run();
  EXPECT_FALSE(written) << "an asynchronous write waits for room";
  EXPECT_EQ(connection->take(), "abcdefgh");
  run();
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(connection->take(), "ijkl");
  EXPECT_EQ(tapped[sim::Connection::plugin], twelve);
}

TEST_F(SimConnection, ReadsAreCutHeldAndEndAfterThePeersClose) {
  cut = 3;
  connection->put("hello");
  Read first;
  read(first);
  run();
  EXPECT_EQ(first.result, std::make_pair(error_code(), std::string("hel")));

  connection->hold_plugin_reads(true);
  Read held;
  read(held);
  run();
  EXPECT_FALSE(held.result);
  connection->close_peer();
  connection->hold_plugin_reads(false);
  run();
  EXPECT_EQ(held.result, std::make_pair(error_code(), std::string("lo")));

  Read last;
  read(last);
  run();
  EXPECT_EQ(last.result->first, asio::error::eof);
  EXPECT_EQ(tapped[sim::Connection::peer], "hello");
}

TEST_F(SimConnection, APeersResetFailsReadsAtOnceAndWritesAfterIt) {
  connection->put("unread");
  connection->reset_peer();
  Read r;
  read(r);
  run();
  EXPECT_EQ(r.result->first, asio::error::connection_reset);
  error_code ec;
  EXPECT_EQ(end->write_some(bytes("x"), ec), 0u);
  EXPECT_EQ(ec, asio::error::broken_pipe);
}

TEST_F(SimConnection, ThePluginsCloseEndsItsOperationsAndTheStream) {
  bool closed = false;
  connection->on_plugin_close = [&] { closed = true; };
  Read r;
  read(r);
  end->close();
  run();
  EXPECT_EQ(r.result->first, asio::error::operation_aborted);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(connection->plugin_done_sending());
}

// A text frame the socket refuses outright is not taken as sent: the sender hears of it.
TEST_F(SimConnection, AGateWhoseConnectionFailedUnderTheSenderRefusesTheFrame) {
  net::WriteGate gate(loop.get_executor(), *end, 1024);
  std::optional<error_code> failure;
  auto owner = std::make_shared<int>(0);
  gate.open(owner, [&](const error_code& ec) { failure = ec; }, {1, 2, 3, 4, 5, 6, 7, 8});
  gate.send_text("ok");
  connection->reset_peer();
  EXPECT_THROW(gate.send_text("lost"), peer::NotConnected);
  run();
  EXPECT_EQ(failure, asio::error::broken_pipe);
  EXPECT_THROW(gate.send_text("later"), peer::NotConnected);
}

// The gate numbers its text frames and counts those wholly on the socket, in order: what a
// lost connection took with it is known.
TEST_F(SimConnection, AGateCountsTheTextFramesThatWentOutWhole) {
  net::WriteGate gate(loop.get_executor(), *end, 1024);
  auto owner = std::make_shared<int>(0);
  gate.open(owner, [](const error_code&) {}, {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(gate.send_text("ok"), 1u);  // 8 bytes with its header and key: the room there is
  EXPECT_EQ(gate.texts_written(), 1u);
  EXPECT_EQ(gate.send_text("more"), 2u);  // 10 bytes each: each read makes room for 8
  EXPECT_EQ(gate.send_text("last"), 3u);
  run();
  EXPECT_EQ(gate.texts_written(), 1u);
  std::vector<std::uint64_t> written;
  for (int i = 0; i < 4; ++i) {
    connection->take();
    run();
    written.push_back(gate.texts_written());
  }
  EXPECT_EQ(written, (std::vector<std::uint64_t>{1, 2, 3, 3}));
}

}  // namespace
