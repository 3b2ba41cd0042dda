// The baseline: the least a program can do to carry the plugin's traffic, started as a
// separate process exactly like the plugin so that both pay the same process start, socket
// hops and wake-ups.
#pragma once

#include <cstdint>

namespace qb_bench {

struct RelayPorts {
  std::uint16_t touch_portal;
  std::uint16_t quellbox;
};

// Pairs with Touch Portal, connects to QuellBox and relays until closePlugin; the exit status.
int run_relay(RelayPorts ports);

}  // namespace qb_bench
