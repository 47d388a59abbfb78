// The turn harness's loopback hub (the server's real hub routes on a listener of their own),
// started as it is made: a benchmark that cannot listen has nothing to measure. Only programs
// that link the server's library include it.
#pragma once
#include <cstdio>
#include <cstdlib>

#include "tests/fixtures/loopback_turn.hpp"

namespace qyx::bench {

struct LoopbackHub : testing::LoopbackHub {
  // `layer`, when given, wraps every route (a counter of requests, say).
  explicit LoopbackHub(std::size_t threads = 256, net::Layer layer = {}) {
    if (auto started = start(threads, std::move(layer)); !started) {
      std::fprintf(stderr, "bind: %s\n", started.error().c_str());
      std::exit(1);
    }
  }
};

}  // namespace qyx::bench
