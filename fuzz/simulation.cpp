// The whole plugin under the simulator, every outside choice taken from the fuzzer's bytes, so
// that coverage guides which events come and when. A failed invariant aborts, with its steps.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "simulation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sim::ByteChoices choices(data, size);
  const auto outcome = sim::simulate(choices, 1000);
  if (outcome.passed) return 0;
  for (const auto& step : outcome.steps)
    std::fprintf(stderr, "  %s\n", step.c_str());
  std::fprintf(stderr, "invariant failed: %s\n", outcome.failure.c_str());
  std::abort();
}
