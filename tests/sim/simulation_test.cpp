// A fixed set of seeds through the simulator, and the same seed giving the same run.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "sanitizer_build.hpp"
#include "simulation.hpp"

namespace {

std::string steps_of(const sim::Outcome& outcome) {
  std::string text;
  for (const auto& step : outcome.steps)
    text += "  " + step + "\n";
  return text;
}

// The fixed seeds, in blocks that ctest runs side by side. Under the sanitizers, whose runtimes
// make a seed several times slower, the first of each block: what they look for (memory and
// undefined behaviour) shows in any seed, and the plain build runs all 320.
constexpr std::uint64_t SEEDS_PER_BLOCK = QB_SANITIZER_BUILD ? 10 : 40;

class FixedSeeds : public testing::TestWithParam<std::uint64_t> {};

TEST_P(FixedSeeds, EveryInvariantHolds) {
  const std::uint64_t first = GetParam() * SEEDS_PER_BLOCK + 1;
  for (std::uint64_t seed = first; seed < first + SEEDS_PER_BLOCK; ++seed) {
    sim::SeededChoices choices(seed);
    const auto outcome = sim::simulate(choices, 1000);
    ASSERT_TRUE(outcome.passed) << "seed " << seed << ": " << outcome.failure << "\n"
                                << steps_of(outcome);
  }
}

INSTANTIATE_TEST_SUITE_P(Simulation, FixedSeeds, testing::Range<std::uint64_t>(0, 8));

TEST(Simulation, ASeedRunsTheSameEveryTime) {
  for (const std::uint64_t seed : {7u, 1234u}) {
    sim::SeededChoices first_choices(seed);
    sim::SeededChoices second_choices(seed);
    const auto first = sim::simulate(first_choices, 1000);
    const auto second = sim::simulate(second_choices, 1000);
    EXPECT_EQ(first.steps, second.steps) << "seed " << seed;
    EXPECT_EQ(first.digest, second.digest) << "seed " << seed;
  }
}

}  // namespace
