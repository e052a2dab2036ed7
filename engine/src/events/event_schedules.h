// The pseudo-clock's schedules: when each event fact expires, and when each
// fact leaves the time window of an accumulate node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "store/value.h"

namespace varlox::engine {

// One accumulate node's windows (rebuilt with the network).
struct WindowSpec {
  std::optional<int64_t> time_ms;
  std::size_t node = 0;  // index into `MatchNetwork::nodes`
  store::TypeId type;    // type of the accumulated source pattern
  std::optional<int64_t> length;
};

struct EventSchedules {
  // Clock time -> the event facts that expire then, in scheduling order.
  std::map<int64_t, std::vector<store::FactId>> expiry;
  // Clock time -> the (window node, fact) pairs whose time window closes then.
  std::map<int64_t, std::vector<std::pair<std::size_t, store::FactId>>> eviction;
  std::vector<WindowSpec> window_specs;
};

}  // namespace varlox::engine
