// The figures as tables: the plugin beside the minimal relay, and the paced presses of every
// subject when the relay's variants ran too.
#pragma once

#include <vector>

#include "measure.hpp"

namespace qb_bench {

// `results` in the order of `subjects`: the minimal relay first, the plugin last.
void report(const std::vector<Subject>& subjects, const std::vector<Results>& results,
            const Settings& settings);

}  // namespace qb_bench
