// Two reorderings by "wave": where a fact came from (an outside insert
// before the first fire ended, or the firing whose action inserted it,
// counted against the firings of the rules in neighbouring branches of the
// network). One re-sorts the inserts of a not node's output that feeds a
// grouped CE; the other re-sorts a rule's two-fact activations at its first
// pick when the rule's last node is shared with grouped-CE branches only.
#include <algorithm>
#include <tuple>
#include <unordered_set>

#include "propagate/propagator.h"
#include "store/fault.h"
#include "store/stable_sort.h"

namespace varlox::engine {

namespace {

// (rank, number) of a fact, or none when its origin does not place it.
using FactKey = std::optional<std::pair<uint64_t, int64_t>>;

// Firings of rules in `set` among the session's first i firings. Each call
// costs a binary search per rule of the set, whatever the session's length.
uint64_t fired_before(const FiringRecord& record, const std::unordered_set<std::size_t>& set, uint64_t i) {
  uint64_t n = 0;
  for (std::size_t r : set) n += record.fired_before(r, i);
  return n;
}

}  // namespace

void Propagator::reorder_not_output_by_wave(std::size_t n, TupleStaged& delta) {
  auto parent_of = [&](std::size_t child) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < network.nodes.size(); ++i)
      for (const Subscriber& s : network.nodes[i].subscribers)
        if (s.tag == Subscriber::Tag::NextNode && s.index == child) return i;
    return std::nullopt;
  };
  std::optional<std::size_t> p = parent_of(n);
  if (!p) return;
  std::optional<std::size_t> g = parent_of(*p);
  if (!g) return;

  std::unordered_set<std::size_t> S;
  std::vector<Subscriber> work;
  for (const Subscriber& s : network.nodes[*g].subscribers)
    if (!(s.tag == Subscriber::Tag::NextNode && s.index == *p)) work.push_back(s);
  while (!work.empty()) {
    Subscriber s = work.back();
    work.pop_back();
    if (s.tag == Subscriber::Tag::Terminal) {
      S.insert(s.index);
    } else {
      for (const Subscriber& c : network.nodes.at(s.index).subscribers) work.push_back(c);
    }
  }
  auto key_of = [&](FactId f) -> FactKey {
    if (f.v >= fact_origin.size() || !fact_origin[f.v].known) return std::nullopt;
    const FactOrigin& o = fact_origin[f.v];
    if (!o.by_action) {
      if (o.number != 0) return std::nullopt;
      return std::make_pair(uint64_t{0}, -static_cast<int64_t>(f.v));
    }
    const uint64_t rank = fired_before(firing_record, S, std::min<uint64_t>(o.number, firing_record.firings()));
    return std::make_pair(rank + 1, static_cast<int64_t>(f.v));
  };

  using WaveKey = std::tuple<uint64_t, bool, int64_t, bool, uint64_t, int64_t>;
  boost::unordered_flat_map<Tuple, WaveKey, TupleHash> keys;
  bool placed = true;
  delta.ins.for_each([&](const network::StagedEntry<Tuple>& e) {
    if (!placed) return;
    const Tuple& t = e.key;
    check(t.size() >= 2, "index out of range");
    FactKey k0 = key_of(t[0]), k1 = key_of(t[1]);
    if (!k0 || !k1) {
      placed = false;
      return;
    }
    auto [r0, s0] = *k0;
    auto [r1, s1] = *k1;
    const bool first_wins = r0 >= r1;
    keys[t] = WaveKey{std::max(r0, r1), r0 < r1, first_wins ? s0 : s1, r1 < r0,
                      r0 == r1 ? uint64_t{0} : ~std::min(r0, r1), first_wins ? s1 : s0};
  });
  if (!placed) return;
  delta.ins.reorder_by_key(keys, [](const WaveKey& a, const WaveKey& b) { return a > b; });
}

void Propagator::reorder_pair_acts_by_origin(std::size_t b) {
  const RuleNet& B = network.rule_nets.at(b);
  if (B.node_at.empty()) return;
  const SharedNode& N = network.nodes.at(B.node_at.back());
  if (N.node.kind != network::Kind::Join || N.node.has_temporal || N.subscribers.size() < 2) return;
  if (N.subscribers[0].tag != Subscriber::Tag::Terminal || N.subscribers[0].index != b) return;

  auto subnet_node = [&](std::size_t j) {
    network::Kind k = network.nodes.at(j).node.kind;
    return k == network::Kind::SubnetNot || k == network::Kind::SubnetExists;
  };
  // No other rule may share the node's output, except through grouped CEs.
  std::vector<Subscriber> stack(N.subscribers.begin() + 1, N.subscribers.end());
  while (!stack.empty()) {
    Subscriber s = stack.back();
    stack.pop_back();
    if (s.tag == Subscriber::Tag::SubnetLink) continue;
    if (s.tag == Subscriber::Tag::Terminal) return;
    if (subnet_node(s.index)) continue;
    for (const Subscriber& c : network.nodes.at(s.index).subscribers) stack.push_back(c);
  }

  for (std::size_t k = 0; k < network.rule_nets.size(); ++k)
    if (k != b && !network.rule_nets[k].acts.empty()) return;
  if (B.acts.size() < 2) return;
  for (const Act& a : B.acts)
    if (a.tuple.size() != 2) return;

  std::unordered_set<std::size_t> P;
  for (const Subscriber& s : N.subscribers)
    if (!(s.tag == Subscriber::Tag::Terminal && s.index == b)) stack.push_back(s);
  while (!stack.empty()) {
    Subscriber s = stack.back();
    stack.pop_back();
    if (s.tag == Subscriber::Tag::Terminal) {
      P.insert(s.index);
    } else {
      for (const Subscriber& c : network.nodes.at(s.index).subscribers) stack.push_back(c);
    }
  }
  auto rank_of = [&](FactId f) -> std::optional<uint64_t> {
    if (f.v >= fact_origin.size() || !fact_origin[f.v].known) return std::nullopt;
    const FactOrigin& o = fact_origin[f.v];
    if (!o.by_action) {
      if (o.number != 0) return std::nullopt;
      return uint64_t{0};
    }
    return fired_before(firing_record, P, std::min<uint64_t>(o.number, firing_record.firings())) + 1;
  };

  using Key = std::tuple<uint64_t, uint8_t, int64_t, uint8_t, uint64_t, int64_t>;
  RuleNet& BM = network.rule_nets[b];
  std::vector<std::pair<Key, ActQueue::iterator>> keyed;
  keyed.reserve(BM.acts.size());
  for (auto it = BM.acts.begin(); it != BM.acts.end(); ++it) {
    FactId f1 = it->tuple[0], f2 = it->tuple[1];
    auto r1 = rank_of(f1), r2 = rank_of(f2);
    if (!r1 || !r2) return;
    const int64_t i1 = f1.v, i2 = f2.v;
    Key k;
    if (*r2 > *r1) k = Key{*r2, 1, i2, 0, ~*r1, i1};
    else if (*r1 > *r2) k = Key{*r1, 0, i1, 1, ~*r2, i2};
    else k = Key{*r1, 0, i1, 0, 0, i2};
    keyed.emplace_back(k, it);
  }
  varlox::stable_sort(keyed, [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<ActQueue::iterator> order;
  order.reserve(keyed.size());
  for (auto& [k, it] : keyed) order.push_back(it);
  BM.acts.reorder(order);
}

}  // namespace varlox::engine
