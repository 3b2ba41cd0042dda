/*
 * Messages gather in queued_ while the caller's in_flight string is being written, and take()
 * swaps the two.
 */
#include "host/outbox.hpp"

#include <stdexcept>

namespace host {

bool Outbox::queue(std::string_view bytes) {
  if (pending_bytes_ + bytes.size() > MAX_PENDING_BYTES) {
    throw std::runtime_error("Touch Portal is not reading: more than " +
                             std::to_string(MAX_PENDING_BYTES) + " bytes wait to be sent");
  }
  pending_bytes_ += bytes.size();
  queued_ += bytes;
  if (writing_) return false;
  // Set before the caller's take(), so that another queue() in between does not start a second
  // write.
  writing_ = true;
  return true;
}

bool Outbox::take(std::string& in_flight) {
  if (queued_.empty()) {
    writing_ = false;
    return false;
  }
  in_flight.swap(queued_);
  return true;
}

bool Outbox::written(std::string& in_flight) {
  pending_bytes_ -= in_flight.size();
  in_flight.clear();
  if (queued_.empty()) writing_ = false;
  return writing_;
}

}  // namespace host
