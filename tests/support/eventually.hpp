// Waiting in tests for what another thread brings about, by polling.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

// Polls `ready` every `poll` until it holds; false once `timeout` has passed without.
template <class Predicate>
bool eventually(Predicate ready,
                std::chrono::steady_clock::duration timeout = std::chrono::seconds(5),
                std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace testing_support
