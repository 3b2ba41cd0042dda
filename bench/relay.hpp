// The relays the plugin is compared with, each started as a separate process exactly like the
// plugin so that all pay the same process start and socket hops: the minimal relay (the
// baseline: one thread, one poll(), plain text search) and the threaded JSON relay (a second
// reference: a blocking thread per direction, every message parsed and rebuilt as JSON).
#pragma once

#include <cstdint>

namespace qb_bench {

struct RelayPorts {
  std::uint16_t touch_portal;
  std::uint16_t quellbox;
};

// Each pairs with Touch Portal, connects to QuellBox and relays until closePlugin; the exit
// status.
int run_relay(RelayPorts ports);
int run_minimal_relay(RelayPorts ports);

}  // namespace qb_bench
