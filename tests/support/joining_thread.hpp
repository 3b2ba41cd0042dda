// A thread that is joined when it goes out of scope, as a std::jthread is: the libc++ of Apple
// and of Zig 0.11 have no std::jthread, and the tests build on a Mac too.
#pragma once

#include <thread>
#include <utility>

namespace testing_support {

class JoiningThread {
 public:
  template <typename F>
  explicit JoiningThread(F&& f) : thread_(std::forward<F>(f)) {}
  JoiningThread(JoiningThread&&) noexcept = default;
  JoiningThread& operator=(JoiningThread&&) = delete;
  ~JoiningThread() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace testing_support
