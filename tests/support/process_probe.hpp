// What the test process itself holds: its threads and its resident memory, read from /proc.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "sanitizer_build.hpp"

namespace testing_support {

inline std::size_t thread_count() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// The count to compare with after a run. ThreadSanitizer starts a helper thread of its own
// with the program's first thread, so one thread is started and joined before counting.
inline std::size_t thread_count_at_rest() {
  std::thread([] {}).join();
  return thread_count();
}

// A joined thread can stay listed for a moment while the kernel finishes its exit.
inline bool threads_back_to(std::size_t expected,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (thread_count() > expected) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// AddressSanitizer keeps freed memory in quarantine, and ThreadSanitizer's shadow memory grows
// with every address the program touches, so under either resident memory says little about
// what the program holds.
#if QB_SANITIZER_BUILD
inline constexpr bool RESIDENT_MEMORY_TRACKS_THE_HEAP = false;
#else
inline constexpr bool RESIDENT_MEMORY_TRACKS_THE_HEAP = true;
#endif

// VmRSS in bytes; 0 when it can't be read.
inline std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

}  // namespace testing_support
