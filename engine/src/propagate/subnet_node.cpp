// Grouped not/exists: `not (B() and C())` and `exists (B() and C())`. The
// group's patterns form their own chain of shared nodes, fed by the same
// outer tuples as the group node; its results (outer tuple followed by the
// group's facts) arrive in the group node's `in_left`. An outer tuple passes
// a not-group while no result extends it, an exists-group while at least one
// does; the node passes the outer tuple itself downstream.
#include <algorithm>

#include "propagate/propagator.h"
#include "store/fault.h"

namespace varlox::engine {

namespace {

using TEntry = network::StagedEntry<Tuple>;

}  // namespace

void Propagator::eval_subnet_node(std::size_t n, TupleStaged L, network::Out out) {
  SharedNode& T = network.nodes.at(n);
  const bool is_not = T.node.kind == network::Kind::SubnetNot;
  check(is_not || T.node.kind == network::Kind::SubnetExists, "sub-network evaluation of another node kind");
  TupleStaged in = std::move(T.in_left);
  T.in_left = TupleStaged();
  T.in_left.restore = in.restore;
  const std::size_t outer_len = T.group_first_pos;

  auto parent_of = [&](const Tuple& s) { return Tuple(s.begin(), s.begin() + std::min(s.size(), outer_len)); };
  auto outer_present = [&](const Tuple& t) { return T.subnet_lefts.contains(t); };

  // Outer deletes.
  auto outer_del = [&](const TEntry& e) {
    const Tuple& t = e.key;
    if (auto it = T.subnet_lefts.find(t); it != T.subnet_lefts.end()) {
      if (--it->second == 0) T.subnet_lefts.erase(it);
    }
    if (T.subnet_passing.erase(t)) out.child_del(t, e.pos);
    T.subnet_matches.erase(t);
  };
  L.del.for_each(outer_del);
  for (const TEntry& e : L.cancelled) outer_del(e);

  // Sub-network results that arrived.
  TupleSet inserted;
  in.ins.for_each([&](const TEntry& e) {
    const Tuple& s = e.key;
    inserted.insert(s);
    Tuple parent = parent_of(s);
    std::vector<Tuple>& list = T.subnet_matches[parent];
    if (std::find(list.begin(), list.end(), s) != list.end()) return;
    const bool was_empty = list.empty();
    list.push_back(s);
    if (!was_empty) return;
    if (is_not) {
      if (T.subnet_passing.erase(parent)) out.child_del(parent, e.pos);
    } else if (T.subnet_passing.insert(parent).second) {
      out.trg.add_insert(parent, e.pos, network::Phase::RightInsert);
    }
  });

  // Outer inserts.
  L.ins.for_each([&](const TEntry& e) {
    const Tuple& t = e.key;
    ++T.subnet_lefts[t];
    if (!is_not) return;
    auto m = T.subnet_matches.find(t);
    if (m != T.subnet_matches.end() && !m->second.empty()) return;
    if (T.subnet_passing.insert(t).second) out.trg.add_insert(t, e.pos, network::Phase::Main);
  });

  // Sub-network results that went (a result inserted in this batch counts
  // as inserted).
  in.del.for_each([&](const TEntry& e) {
    const Tuple& s = e.key;
    if (inserted.contains(s)) return;
    Tuple parent = parent_of(s);
    auto m = T.subnet_matches.find(parent);
    if (m != T.subnet_matches.end()) {
      auto& list = m->second;
      if (auto it = std::find(list.begin(), list.end(), s); it != list.end()) list.erase(it);
      if (!list.empty()) return;
      T.subnet_matches.erase(m);
    }
    if (!outer_present(parent)) return;
    if (is_not) {
      if (T.subnet_passing.insert(parent).second) out.trg.add_insert(parent, e.pos, network::Phase::Update);
    } else if (T.subnet_passing.erase(parent)) {
      out.child_del(parent, e.pos);
    }
  });

  // Outer updates of passing tuples.
  L.upd.for_each([&](const TEntry& e) {
    if (T.subnet_passing.contains(e.key)) out.child_upd(e.key, e.pos, network::Phase::Update);
  });
}

}  // namespace varlox::engine
