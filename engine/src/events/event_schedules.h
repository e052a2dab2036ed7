// The pseudo-clock's schedules: when each event fact expires, when each
// fact leaves the time window of an accumulate node, and the deferred
// not-node children waiting for the clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "network/tuple.h"
#include "store/value.h"

namespace varlox::engine {

// One accumulate node's windows (rebuilt with the network).
struct WindowSpec {
  std::optional<int64_t> time_ms;
  std::size_t node = 0;  // index into `MatchNetwork::nodes`
  store::TypeId type;    // type of the accumulated source pattern
  std::optional<int64_t> length;
};

// A deferred not-node child waiting for the clock.
struct TimerEntry {
  network::Pos origin;
  network::Tuple tuple;
  std::size_t node = 0;
  uint64_t seq = 0;
};

struct EventSchedules {
  // Clock time -> the event facts that expire then, in scheduling order.
  std::map<int64_t, std::vector<store::FactId>> expiry;
  // Clock time -> the (window node, fact) pairs whose time window closes then.
  std::map<int64_t, std::vector<std::pair<std::size_t, store::FactId>>> eviction;
  std::vector<WindowSpec> window_specs;
};

}  // namespace varlox::engine
