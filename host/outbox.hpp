// The bytes accepted for sending and not yet taken by the socket. Callers queue whole messages; the
// connection writes them one async_write at a time, and what callers queue while a write is in
// progress goes out together in the next one. Touch Portal normally reads at once; one that stopped
// reading must not make the plugin grow without bound, so the bytes waiting are capped.
//
// Thread: the loop's only (the connection's), so it is not synchronized.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tables/limits.hpp"

namespace host {

class Outbox {
 public:
  static constexpr std::size_t MAX_PENDING_BYTES = limits::TP_MAX_PENDING_BYTES;

  // Queues `bytes` behind the write in progress. True when none is in progress (nor about to
  // start): the caller must start one. Throws std::runtime_error, queueing nothing, when more
  // than MAX_PENDING_BYTES would wait.
  bool queue(std::string_view bytes);
  // For the next write: swaps what is queued into `in_flight` (empty). False, and writing ends,
  // when nothing is queued.
  bool take(std::string& in_flight);
  // The write of `in_flight` is done; it is cleared. True when more is queued: take() next.
  // False, and writing ends, when nothing is.
  bool written(std::string& in_flight);
  // A write is in progress or about to start.
  bool writing() const { return writing_; }
  // Queued and in the write in progress.
  std::size_t pending_bytes() const { return pending_bytes_; }

 private:
  std::string queued_;
  std::size_t pending_bytes_ = 0;  // queued_ plus the write in progress
  bool writing_ = false;
};

}  // namespace host
