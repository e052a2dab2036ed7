// What an eager flush (Propagator::flush_event_changes) holds out of the network
// while it runs: the pending left-input entries of the nodes it evaluates,
// and the activations withdrawn meanwhile whose truth-maintenance side waits
// until the held entries are back.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "network/staged.h"
#include "network/tuple.h"

namespace varlox::engine {

struct FlushHold {
  // One node's held pending left entries, and the fold of the changes that
  // reached the node meanwhile into them.
  struct HeldLeft {
    std::vector<network::StagedEntry<network::Tuple>> ins;
    std::vector<network::StagedEntry<network::Tuple>> del;
    std::vector<network::StagedEntry<network::Tuple>> stash;  // a stashed temporal join's inserts
  };
  // By node; only the nodes a flush visits hold anything, and only while it
  // runs (the list keeps its size between flushes).
  std::vector<HeldLeft> held_left;
  // A flush runs.
  bool active = false;
  // A terminal tuple withdrawn while the flush held entries out
  // (TruthMaintenance::terminal_gone).
  struct GoneAct {
    std::size_t rule;
    network::Tuple tuple;
    network::Pos origin;
  };
  // Present exactly while a flush runs.
  std::optional<std::vector<GoneAct>> gone_acts;
  // What a flush reads of the network's shape, derived once per build of
  // the network (`MatchNetwork::build_serial`): per node, whether more than
  // one rule lists it (`MatchNetwork::node_rule_list`), and whether it is a
  // member of a grouped not/exists.
  struct Shape {
    uint64_t build = UINT64_MAX;
    std::vector<uint8_t> shared, member;
    // Per node: every rule listing it is evaluated in a flush only when
    // touched (see flush_hold_pending's parked nodes).
    std::vector<uint8_t> parkable;
    // Per node: in every rule listing it, a not whose tuples wait on a
    // timer comes after it (see flush_hold_pending).
    std::vector<uint8_t> timed_feed;
    // The nodes of each rule: rule_nodes[rule_start[r], rule_start[r + 1]).
    std::vector<uint32_t> rule_start, rule_nodes;
    // The nodes a flush looks at whether the change reached them or not,
    // ascending (see flush_note_changes).
    std::vector<uint32_t> always;
  } shape;
  std::vector<uint8_t> node_mark;  // per node, scratch (all clear between uses)
  // The rules with a not/exists pattern whose flag is not set yet,
  // ascending (a flag once set stays until the flags are cleared), for the
  // build `unflagged_build`; UINT64_MAX: to be listed again.
  std::vector<uint32_t> unflagged;
  uint64_t unflagged_build = UINT64_MAX;
  // Per node: it received new input since the snapshot (set only during the
  // flush's evaluation, for the nodes it visits).
  std::vector<uint8_t> changed_mark;
  std::vector<uint8_t> rule_mark;  // per rule, scratch (all clear between uses)
};

}  // namespace varlox::engine
