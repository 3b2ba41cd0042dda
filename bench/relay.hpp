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
// What the minimal relay's variants add to a press: threads the press is handed over to before
// its frame is written, and reading each Touch Portal line as JSON instead of searching it.
struct MinimalRelayCosts {
  int hops = 0;
  bool parse_json = false;
};
int run_minimal_relay(RelayPorts ports, MinimalRelayCosts costs = {});

}  // namespace qb_bench
