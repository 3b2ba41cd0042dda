// A fixed set of seeds through the simulator, and the same seed giving the same run.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "simulation.hpp"

namespace {

std::string steps_of(const sim::Outcome& outcome) {
  std::string text;
  for (const auto& step : outcome.steps)
    text += "  " + step + "\n";
  return text;
}

TEST(Simulation, EveryInvariantHoldsOverTheFixedSeeds) {
  for (std::uint64_t seed = 1; seed <= 150; ++seed) {
    sim::SeededChoices choices(seed);
    const auto outcome = sim::simulate(choices, 1000);
    ASSERT_TRUE(outcome.passed) << "seed " << seed << ": " << outcome.failure << "\n"
                                << steps_of(outcome);
  }
}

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
