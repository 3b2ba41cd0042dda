// make simulate: runs new seeds and prints each failing one with its steps, or runs one seed
// again and ends with its digest.
//
//   quellbox-simulate --seeds N [--first S] [--steps K]
//   quellbox-simulate --seed S [--steps K]     (SIM_TRACE=1: the plugin's log among the steps)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "simulation.hpp"

namespace {

// Usage errors exit with 2, apart from the 1 that means a seed failed, and the text goes to stderr
// so that stdout carries only results.
int usage() {
  std::fprintf(stderr,
               "usage: quellbox-simulate --seeds N [--first S] [--steps K]\n"
               "       quellbox-simulate --seed S [--steps K]\n");
  return 2;
}

void print_steps(const sim::Outcome& outcome) {
  for (const auto& step : outcome.steps)
    std::printf("  %s\n", step.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t seeds = 0;
  std::uint64_t first = 0;
  // Separate flags record that --first and --seed were given, since 0 is a valid value for both.
  bool first_given = false;
  std::uint64_t seed = 0;
  bool one = false;
  int steps = 1000;
  // Arguments are taken as name and value pairs. A name left without a value ends the loop unread
  // and is caught by the parity check below: "--seed" alone makes argc 2, which is even.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    // Base 0 lets a seed be written in hex as well: 0x10 is 16, and a leading zero means octal, so
    // 010 is 8.
    const std::uint64_t value = std::strtoull(argv[i + 1], nullptr, 0);
    if (name == "--seeds") {
      seeds = value;
    } else if (name == "--first") {
      first = value;
      first_given = true;
    } else if (name == "--seed") {
      seed = value;
      one = true;
    } else if (name == "--steps") {
      steps = static_cast<int>(value);
    } else {
      return usage();
    }
  }
  if (argc % 2 == 0 || (!one && seeds == 0)) return usage();

  if (one) {
    sim::SeededChoices choices(seed);
    const auto outcome = sim::simulate(choices, steps, std::getenv("SIM_TRACE") != nullptr);
    print_steps(outcome);
    if (!outcome.passed) std::printf("FAILED: %s\n", outcome.failure.c_str());
    // The count can exceed --steps, because starting the plugin and ending it add their own lines,
    // as does the log under SIM_TRACE.
    std::printf("seed %llu: %zu events, digest %016llx\n", static_cast<unsigned long long>(seed),
                outcome.steps.size(), static_cast<unsigned long long>(outcome.digest));
    return outcome.passed ? 0 : 1;
  }

  // random_device yields 32 bits a call, so two calls make the 64-bit start. The closing line
  // prints it, and --first with that number repeats the batch.
  if (!first_given) first = std::random_device()() | (std::uint64_t{std::random_device()()} << 32);
  const auto began = std::chrono::steady_clock::now();
  std::uint64_t failed = 0;
  double longest = 0;
  for (std::uint64_t s = first; s < first + seeds; ++s) {
    sim::SeededChoices choices(s);
    const auto outcome = sim::simulate(choices, steps);
    // Taken before passing seeds are skipped, so the longest step covers the whole batch.
    longest = std::max(longest, outcome.longest_step_seconds);
    if (outcome.passed) continue;
    ++failed;
    std::printf("seed %llu FAILED: %s\n", static_cast<unsigned long long>(s),
                outcome.failure.c_str());
    print_steps(outcome);
  }
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("%llu seeds from %llu, %d steps each: %llu failed, in %.1f s (longest step %.3f s)\n",
              static_cast<unsigned long long>(seeds), static_cast<unsigned long long>(first), steps,
              static_cast<unsigned long long>(failed), took, longest);
  return failed == 0 ? 0 : 1;
}
