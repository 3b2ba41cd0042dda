// The whole plugin on one thread against a simulated Touch Portal, a simulated QuellBox, a
// console and a clock of the simulator's, with every outside event drawn from the run's
// choices: a seed, or a fuzzer's bytes. The loop runs its ready handlers in its own order; the
// choices decide what happens outside and when. The invariants are checked after every step;
// the first that fails ends the run. The same choices make the same run, byte for byte.
//
// Threads: the caller's only; a run touches no socket, no real clock and no other thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Where a run's choices come from.
class Choices {
 public:
  virtual ~Choices() = default;
  virtual std::uint64_t next() = 0;
  // Out of choices: the run ends (a fuzzer's input is short).
  virtual bool exhausted() const { return false; }
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
  bool percent(unsigned p) { return below(100) < p; }
};

// From a seed (splitmix64).
class SeededChoices final : public Choices {
 public:
  explicit SeededChoices(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() override;

 private:
  std::uint64_t state_;
};

// From bytes, two a choice; zeros once they run out.
class ByteChoices final : public Choices {
 public:
  ByteChoices(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint64_t next() override;
  bool exhausted() const override { return at_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

struct Outcome {
  bool passed = true;
  std::string failure;             // the invariant that failed, and how
  std::vector<std::string> steps;  // every step taken, the one after which it failed last
  // A hash of every byte exchanged (payloads unmasked, the handshake key left out), every
  // console line and every step.
  std::uint64_t digest = 0;
  double longest_step_seconds = 0;  // of real time
};

// Runs at most `steps` outside events, then ends the plugin as Touch Portal would if no
// ending came first. With `trace`, the plugin's log lines are among the steps.
Outcome simulate(Choices& choices, int steps, bool trace = false);

}  // namespace sim
