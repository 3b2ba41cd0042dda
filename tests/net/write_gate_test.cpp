// The write gate on a real loopback TCP pair: the test thread plays the peer and reads the
// raw bytes; the io thread is the plugin's loop.
#include "net/write_gate.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>

#include "eventually.hpp"
#include "io/tcp_stream.hpp"
#include "net/ws_link.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using testing_support::eventually;

// One frame as the peer reads it, unmasked.
struct Frame {
  unsigned char first = 0;  // FIN, RSV and opcode
  bool masked = false;
  std::array<unsigned char, 4> key{};
  std::string payload;
};

Frame read_frame(tcp::socket& peer) {
  Frame frame;
  std::array<unsigned char, 8> bytes{};
  asio::read(peer, asio::buffer(bytes.data(), 2));
  frame.first = bytes[0];
  frame.masked = (bytes[1] & 0x80) != 0;
  std::uint64_t size = bytes[1] & 0x7f;
  const std::size_t extended = size == 126 ? 2 : size == 127 ? 8 : 0;
  if (extended) {
    asio::read(peer, asio::buffer(bytes.data(), extended));
    size = 0;
    for (std::size_t i = 0; i < extended; ++i)
      size = (size << 8) | bytes[i];
  }
  if (frame.masked) asio::read(peer, asio::buffer(frame.key));
  frame.payload.resize(size);
  if (size) asio::read(peer, asio::buffer(frame.payload));
  if (frame.masked) {
    for (std::size_t i = 0; i < frame.payload.size(); ++i)
      frame.payload[i] = static_cast<char>(frame.payload[i] ^ frame.key[i % 4]);
  }
  return frame;
}

// A client-side control frame as Beast writes it: masked (here with a zero key, so the bytes
// are its payload).
std::string control_frame(unsigned char opcode, const std::string& payload) {
  std::string bytes;
  bytes += static_cast<char>(0x80 | opcode);
  bytes += static_cast<char>(0x80 | payload.size());
  bytes += std::string(4, '\0');
  return bytes + payload;
}

constexpr unsigned char PONG = 0xa;
constexpr unsigned char CLOSE = 0x8;

class WriteGate : public testing::Test {
 protected:
  WriteGate() {
    tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
    client_.connect(acceptor.local_endpoint());
    peer_ = acceptor.accept();
    client_.set_option(tcp::no_delay(true));  // as the link's
    thread_ = std::thread([this] { io_.run(); });
  }

  // The socket is full after a few KiB that the peer does not read.
  void small_buffers() {
    client_.set_option(asio::socket_base::send_buffer_size(4096));
    peer_.set_option(asio::socket_base::receive_buffer_size(4096));
  }

  ~WriteGate() override {
    // As the link ends a connection: the gate shuts, then the socket closes, which ends a
    // write still in flight.
    on_io([this] {
      if (gate_) gate_->shut();
      if (stream_) stream_->close();
      client_.close();
    });
    work_.reset();
    thread_.join();
  }

  net::WriteGate& open(std::size_t max_queued_bytes) {
    if (!gate_) emplace(max_queued_bytes);
    on_io([this] {
      gate_->open(owner_, [this](const error_code& ec) { failure_ = ec; },
                  {1, 2, 3, 4, 5, 6, 7, 8});
    });
    return *gate_;
  }

  // The gate on the client's socket, not yet open.
  void emplace(std::size_t max_queued_bytes) {
    stream_.emplace(std::move(client_));
    gate_.emplace(io_.get_executor(), *stream_, max_queued_bytes);
  }

  // Runs `f` on the io thread, as the link runs Beast, and waits for it.
  template <class F>
  void on_io(F f) {
    std::promise<void> done;
    asio::post(io_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Beast's write of `bytes`, from the io thread; `result` gets its outcome.
  void beast_write(std::string bytes, std::promise<std::pair<error_code, std::size_t>>& result) {
    on_io([&] {
      gate_->write(std::move(bytes), [&result](const error_code& ec, std::size_t size) {
        result.set_value({ec, size});
      });
    });
  }

  asio::io_context io_;
  tcp::socket client_{io_};
  tcp::socket peer_{io_};
  std::shared_ptr<int> owner_ = std::make_shared<int>(0);
  std::optional<error_code> failure_;    // io thread only
  std::optional<io::TcpStream> stream_;  // the client's socket, once the gate has it
  std::optional<net::WriteGate> gate_;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

TEST_F(WriteGate, TextFramesGoOutWholeMaskedAndInOrderWithEveryLengthForm) {
  auto& gate = open(1 << 20);
  // 7-bit, 16-bit and 64-bit lengths, at their edges.
  const std::vector<std::size_t> sizes = {0, 1, 125, 126, 65535, 65536, 200000};
  for (std::size_t i = 0; i < sizes.size(); ++i)
    gate.send_text(std::string(sizes[i], static_cast<char>('a' + i)));

  std::set<std::array<unsigned char, 4>> keys;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto frame = read_frame(peer_);
    EXPECT_EQ(frame.first, 0x81) << "a whole text message";
    EXPECT_TRUE(frame.masked);
    EXPECT_NE(frame.key, (std::array<unsigned char, 4>{})) << "an all-zero key";
    keys.insert(frame.key);
    EXPECT_EQ(frame.payload, std::string(sizes[i], static_cast<char>('a' + i))) << sizes[i];
  }
  EXPECT_EQ(keys.size(), sizes.size()) << "a key for each frame";
  EXPECT_TRUE(eventually([&] { return gate.queued_bytes() == 0; }));
}

// The peer does not read: the backlog holds what the socket does not take, never more than
// its limit; Beast's pong waits behind it and completes once it is out.
TEST_F(WriteGate, AFullSocketQueuesWithinTheLimitAndBeastsFramesWaitTheirTurn) {
  constexpr std::size_t LIMIT = 16 * 1024;
  constexpr std::size_t SIZE = 1000;
  small_buffers();
  auto& gate = open(LIMIT);
  int sent = 0;
  for (;; ++sent) {
    try {
      gate.send_text(std::to_string(sent) + std::string(SIZE, '.'));
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "QuellBox send queue is full");
      break;
    }
    ASSERT_LE(gate.queued_bytes(), LIMIT);
    ASSERT_LT(sent, 100000) << "the socket never filled";
  }
  EXPECT_GT(gate.queued_bytes(), 0u);

  std::promise<std::pair<error_code, std::size_t>> pong;
  const auto pong_bytes = control_frame(PONG, "ping payload");
  beast_write(pong_bytes, pong);
  auto pong_done = pong.get_future();
  EXPECT_EQ(pong_done.wait_for(20ms), std::future_status::timeout) << "out ahead of the frames";
  EXPECT_THROW(gate.send_text(std::string(2 * SIZE, 'x')), std::runtime_error);

  for (int i = 0; i < sent; ++i) {
    const auto frame = read_frame(peer_);
    ASSERT_EQ(frame.payload, std::to_string(i) + std::string(SIZE, '.')) << "frame " << i;
  }
  const auto frame = read_frame(peer_);
  EXPECT_EQ(frame.first, 0x80 | PONG);
  EXPECT_EQ(frame.payload, "ping payload");
  EXPECT_EQ(pong_done.get(), std::make_pair(error_code(), pong_bytes.size()));
  EXPECT_EQ(gate.queued_bytes(), 0u);

  gate.send_text("after");
  EXPECT_EQ(read_frame(peer_).payload, "after");
}

TEST_F(WriteGate, NoTextFrameBeforeOpenAfterACloseFrameOrAfterShut) {
  emplace(1024);
  EXPECT_THROW(gate_->send_text("early"), peer::NotConnected);
  open(1024);
  std::promise<std::pair<error_code, std::size_t>> close;
  const auto close_bytes = control_frame(CLOSE, "\x03\xe8");
  beast_write(close_bytes, close);
  EXPECT_EQ(close.get_future().get(), std::make_pair(error_code(), close_bytes.size()));
  EXPECT_THROW(gate_->send_text("late"), peer::NotConnected);
  EXPECT_EQ(read_frame(peer_).first, 0x80 | CLOSE);

  on_io([this] { gate_->shut(); });
  std::promise<std::pair<error_code, std::size_t>> after_shut;
  beast_write(control_frame(PONG, ""), after_shut);
  EXPECT_EQ(after_shut.get_future().get().first, asio::error::operation_aborted);
  EXPECT_THROW(gate_->send_text("later"), peer::NotConnected);
}

// The link's close while frames wait: Beast's close frame goes out after them, and a text
// frame sent after it is refused, not queued behind it.
TEST_F(WriteGate, ACloseFrameWaitsBehindTheFramesAndEndsTextFramesAtOnce) {
  small_buffers();
  auto& gate = open(16 * 1024);
  int sent = 0;
  try {
    for (; sent < 100000; ++sent)
      gate.send_text(std::to_string(sent) + std::string(1000, '.'));
  } catch (const std::runtime_error&) {
  }
  std::promise<std::pair<error_code, std::size_t>> close;
  beast_write(control_frame(CLOSE, "\x03\xe8"), close);
  EXPECT_THROW(gate.send_text("late"), peer::NotConnected);

  for (int i = 0; i < sent; ++i)
    ASSERT_EQ(read_frame(peer_).payload, std::to_string(i) + std::string(1000, '.')) << i;
  const auto frame = read_frame(peer_);
  EXPECT_EQ(frame.first, 0x80 | CLOSE);
  EXPECT_EQ(frame.payload, "\x03\xe8");
  EXPECT_FALSE(close.get_future().get().first);
}

// Beast's frames waiting when the gate shuts are completed, not dropped: Beast's read waits
// on its pong, and the connection's end comes through that read.
TEST_F(WriteGate, ShutCompletesBeastsWaitingFramesWithOperationAborted) {
  small_buffers();
  auto& gate = open(16 * 1024);
  try {
    for (int i = 0; i < 100000; ++i)
      gate.send_text(std::string(1000, 'x'));
  } catch (const std::runtime_error&) {
  }
  std::promise<std::pair<error_code, std::size_t>> pong;
  beast_write(control_frame(PONG, ""), pong);
  on_io([&] { gate.shut(); });
  EXPECT_EQ(pong.get_future().get().first, asio::error::operation_aborted);
  // Only the frame the io thread may be writing still counts.
  EXPECT_LE(gate.queued_bytes(), 1000u);
}

}  // namespace
