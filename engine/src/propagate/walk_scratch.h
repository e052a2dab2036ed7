// Scratch state of the node-chain walk and the rule terminal, kept between
// evaluations so their buffers are reused instead of allocated per node.
#pragma once

#include <cstddef>
#include <deque>
#include <vector>

#include "network/staged.h"
#include "network/tuple.h"

namespace varlox::engine {

struct WalkScratch {
  // A plain node's output and an empty pending output, emptied after each
  // node with their buffers kept.
  network::TupleStaged trg;
  network::TupleStaged prev;
  // The bulk teardown's empty input and output of a node filing right work.
  network::TupleStaged none_left;
  network::TupleStaged none_trg;
  network::TupleStaged none_prev;
  bool busy = false;
  // The bulk teardown's children on their way out, kept between calls.
  struct DoomedChild {
    const network::Tuple* tuple;
    network::Pos pos;  // origin of the delete that takes it
  };
  std::vector<DoomedChild> doomed_in, doomed_out;
  // Emptied terminal inputs kept for reuse, one per nesting level of
  // rule_terminal (deque: references stay valid as it grows).
  std::deque<network::TupleStaged> term_pool;
  std::size_t term_depth = 0;
};

}  // namespace varlox::engine
