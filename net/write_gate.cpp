#include "net/write_gate.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/beast/core/detail/chacha.hpp>

#include "net/ws_link.hpp"

namespace net {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr unsigned char FIN_TEXT = 0x81;  // a whole text message in one frame
constexpr unsigned char MASKED = 0x80;
constexpr unsigned char OPCODE_BITS = 0x0f;
constexpr unsigned char CLOSE_OPCODE = 0x8;

// The header of a masked text frame of `size` payload bytes, its mask key last: at most 14
// bytes, inside std::string's own storage.
std::string text_header(std::uint64_t size, const std::array<unsigned char, 4>& key) {
  std::string head(1, static_cast<char>(FIN_TEXT));
  if (size < 126) {
    head += static_cast<char>(MASKED | size);
  } else if (size <= 0xffff) {
    head += static_cast<char>(MASKED | 126);
    head += static_cast<char>(size >> 8);
    head += static_cast<char>(size & 0xff);
  } else {
    head += static_cast<char>(MASKED | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      head += static_cast<char>((size >> shift) & 0xff);
  }
  head.append(key.begin(), key.end());
  return head;
}

bool would_block(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// What is left of an entry to write: the rest of its head, then its body.
std::array<asio::const_buffer, 2> unwritten(const std::string& head, const std::string& body,
                                            std::size_t written) {
  if (written < head.size()) return {asio::buffer(head) + written, asio::buffer(body)};
  return {asio::buffer(body) + (written - head.size()), asio::const_buffer()};
}

}  // namespace

// Mask keys made as Beast makes its own: ChaCha20, seeded once per connection (from the
// platform's entropy source in a run), so a frame costs no system call. An all-zero key (which
// would leave the payload bare) is never used.
class MaskKeys {
 public:
  explicit MaskKeys(const std::array<std::uint32_t, 8>& seed) : generator_(seed.data(), 0) {}

  std::array<unsigned char, 4> next() {
    std::uint32_t key = 0;
    while (key == 0)
      key = generator_();
    return {static_cast<unsigned char>(key), static_cast<unsigned char>(key >> 8),
            static_cast<unsigned char>(key >> 16), static_cast<unsigned char>(key >> 24)};
  }

 private:
  boost::beast::detail::chacha<20> generator_;
};

WriteGate::WriteGate(asio::any_io_executor executor, io::Stream& stream,
                     std::size_t max_queued_bytes)
    : executor_(std::move(executor)), stream_(stream), max_queued_bytes_(max_queued_bytes) {}

WriteGate::~WriteGate() = default;

void WriteGate::open(std::weak_ptr<void> owner, std::function<void(const error_code&)> on_failure,
                     const std::array<std::uint32_t, 8>& seed) {
  auto keys = std::make_unique<MaskKeys>(seed);
  std::lock_guard lock(mutex_);
  if (state_ != State::handshake) return;
  keys_ = std::move(keys);
  owner_ = std::move(owner);
  on_failure_ = std::move(on_failure);
  state_ = State::open;
}

bool WriteGate::opened() const {
  std::lock_guard lock(mutex_);
  return state_ != State::handshake;
}

std::size_t WriteGate::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return queued_bytes_;
}

std::uint64_t WriteGate::texts_written() const {
  std::lock_guard lock(mutex_);
  return texts_written_;
}

std::uint64_t WriteGate::send_text(std::string payload) {
  std::lock_guard lock(mutex_);
  if (state_ != State::open) throw peer::NotConnected(NOT_CONNECTED);
  if (payload.size() > max_queued_bytes_ - std::min(queued_bytes_, max_queued_bytes_)) {
    throw std::runtime_error("QuellBox send queue is full");
  }
  const auto key = keys_->next();
  for (std::size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<char>(payload[i] ^ key[i & 3]);
  Entry entry;
  entry.head = text_header(payload.size(), key);
  entry.body = std::move(payload);
  entry.counted = entry.body.size();
  if (backlog_.empty()) {
    error_code ec;
    entry.written = stream_.write_some(unwritten(entry.head, entry.body, 0), ec);
    if (ec && !would_block(ec)) {
      // The connection has failed under the sender, who must not take the frame as sent.
      fail(ec);
      throw peer::NotConnected(NOT_CONNECTED);
    }
    if (entry.written == entry.size()) {
      ++texts_written_;
      return ++texts_sent_;
    }
    entry.counted = std::min(entry.counted, entry.size() - entry.written);
  }
  queue(std::move(entry));
  return ++texts_sent_;
}

void WriteGate::write(std::string bytes, WriteHandler done) {
  std::lock_guard lock(mutex_);
  if (state_ == State::shut) return complete(std::move(done), asio::error::operation_aborted, 0);
  // Beast writes each of its frames with one call, which the gate takes whole.
  if (!bytes.empty() && (static_cast<unsigned char>(bytes[0]) & OPCODE_BITS) == CLOSE_OPCODE) {
    state_ = State::closing;
  }
  Entry entry;
  entry.body = std::move(bytes);
  if (backlog_.empty()) {
    error_code ec;
    entry.written = stream_.write_some({asio::buffer(entry.body), asio::const_buffer()}, ec);
    if (ec && !would_block(ec)) return complete(std::move(done), ec, 0);
    if (entry.written == entry.size()) return complete(std::move(done), {}, entry.size());
  }
  entry.done = std::move(done);
  queue(std::move(entry));
}

void WriteGate::shut() {
  std::lock_guard lock(mutex_);
  if (state_ == State::shut) return;
  state_ = State::shut;
  abort_waiting(asio::error::operation_aborted, true);
}

void WriteGate::queue(Entry entry) {
  queued_bytes_ += entry.counted;
  backlog_.push_back(std::move(entry));
  if (backlog_.size() > 1) return;  // the loop is on it already
  if (auto owner = owner_.lock()) {
    asio::post(executor_, [this, owner = std::move(owner)] { write_backlog(); });
  }
}

// A text frame's write failed: the connection is lost, and its owner is told on its thread.
void WriteGate::fail(const error_code& ec) {
  if (state_ == State::shut) return;
  state_ = State::shut;
  abort_waiting(ec, false);
  if (auto owner = owner_.lock()) {
    asio::post(executor_, [this, owner = std::move(owner), ec] { on_failure_(ec); });
  }
}

// Beast's frames still waiting fail with `ec`, and their bytes go, except the front entry's
// while the loop may be writing it: the socket may still read from it.
void WriteGate::abort_waiting(const error_code& ec, bool front_in_flight) {
  for (auto& entry : backlog_) {
    if (entry.done) complete(std::move(entry.done), ec, 0);
  }
  const std::size_t kept = front_in_flight ? std::min<std::size_t>(backlog_.size(), 1) : 0;
  backlog_.erase(backlog_.begin() + static_cast<std::ptrdiff_t>(kept), backlog_.end());
  queued_bytes_ = kept ? backlog_.front().counted : 0;
}

void WriteGate::complete(WriteHandler done, const error_code& ec, std::size_t size) {
  // Beast's handlers run on the socket's executor (the loop) anyway.
  asio::post(executor_, [done = std::move(done), ec, size] { done(ec, size); });
}

void WriteGate::write_backlog() {
  std::shared_ptr<void> owner;
  std::array<asio::const_buffer, 2> rest;
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::shut) {
      backlog_.clear();
      queued_bytes_ = 0;
      return;
    }
    owner = owner_.lock();
    if (!owner) return;
    // Senders only append while this runs, which leaves the front entry where it is.
    const auto& front = backlog_.front();
    rest = unwritten(front.head, front.body, front.written);
  }
  stream_.async_write_some(
      rest, [this, owner = std::move(owner)](const error_code& ec, std::size_t written) {
        on_written(ec, written);
      });
}

void WriteGate::on_written(const error_code& ec, std::size_t written) {
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::shut) {
      backlog_.clear();
      queued_bytes_ = 0;
      return;
    }
    if (ec) return fail(ec);
    auto& front = backlog_.front();
    front.written += written;
    const auto counted = std::min(front.counted, front.size() - front.written);
    queued_bytes_ -= front.counted - counted;
    front.counted = counted;
    if (front.written == front.size()) {
      if (!front.head.empty()) ++texts_written_;
      if (front.done) complete(std::move(front.done), {}, front.size());
      backlog_.pop_front();
    }
    if (backlog_.empty()) return;  // senders write directly again
  }
  write_backlog();
}

}  // namespace net
