// The first fire's priming in batches. Priming carries every stored fact
// into the network as on_insert would, one fact after the other; here the
// facts are taken a chunk of ids at a time and, per type, each alpha site
// and node tests the chunk's facts together on the typed columns and stages
// those that pass in id order.
//
// That leaves every staged list, member set and stage-0 list exactly as the
// fact-by-fact road leaves it: each of them is fed by one site or node only,
// and takes its facts in ascending id order either way. What the fact road
// does between two facts and no batch needs is left out:
// - the link pass after every staging runs once per chunk: a staging only
//   ever links rules and makes them dirty, so the pass over the state at the
//   end of the chunk sets the same flags (only the stamp a later pass uses
//   to skip its dirty test may differ);
// - the query marks are made once per chunk (they read only the store);
// - the arrival stamps of facts reaching a node are only counted: only a
//   node with temporal tests reads them, and a network with one primes fact
//   by fact.
// Everything that could make the order between sites matter (a time
// window, shadows, the eager flush of event types, parked activations)
// keeps the fact-by-fact road.
//
// An alpha test that can record an evaluation error does not: the batches
// leave the same error as the fact road, though they run the tests site by
// site rather than fact by fact.
// - Only exact decimal arithmetic records one (integers wrap, doubles
//   follow IEEE, a zero divisor never compiles, a nullable field never
//   enters arithmetic), always with the same message, and the expression
//   goes on with a decimal zero: a test's result never depends on whether
//   it overflowed, or on what was recorded before.
// - The slot keeps the first message and nothing reads it while priming:
//   the fire raises it at its end, and an interrupted priming carries it
//   over, stopping at the same fact on either road.
// - Both roads run the same arithmetic tests on the same facts: within a
//   pattern the tests run in order, each only on the facts that passed the
//   earlier ones, and a site or node one road skips for a fact (its indexed
//   integer constant is not the fact's) fails that fact on an equality test
//   placed before any arithmetic one (alpha_index.cpp).
// So after any prefix of facts the slot holds a message on one road exactly
// when it does on the other, and the same one.
#include <algorithm>
#include <span>
#include <tuple>

#include "propagate/propagator.h"
#include "drl/ast_text.h"
#include "network/grow.h"
#include "store/value_text.h"
#include "store/fault.h"

namespace varlox::engine {

namespace {

// Fact ids per chunk: the interrupt is asked once per fact before the
// chunk is primed, so a stop still halts at the fact it was asked at.
constexpr uint32_t kPrimeChunk = 4096;

// The key of a pattern's first test, for patterns of one type that share
// it: a test that records nothing and reads only the fact under test (a
// comparison with a literal, a group, integer or double arithmetic), with
// the entry point whose filter runs before it. Empty for any other first
// test.
std::string first_test_key(const CompiledPattern& p) {
  if (p.cmps.empty()) return {};
  const CompiledCmp& c = p.cmps[0];
  const Test& t = c.test;
  std::string k = std::to_string(p.entry_point);
  k += '|';
  k += std::to_string(c.field);
  k += '|';
  switch (t.kind) {
    case Test::Kind::Cmp:
      if (!t.operand.is_lit()) return {};
      k += 'c';
      k += drl::to_debug(t.op);
      store::debug_to(k, t.operand.lit);
      return k;
    case Test::Kind::Group:
      if (t.needs_left) return {};
      k += 'g';
      k += t.text;
      return k;
    case Test::Kind::Arith:
      if (t.beta || t.dec) return {};
      k += 'a';
      k += t.text;
      return k;
    default: return {};
  }
}

}  // namespace

bool Propagator::prime_batch_ready() const {
  if (!prime_batch || event_clock.any_declared() || shadows.any() || expiring || !tms.parked.empty()) return false;
  if (network.sites_by_type.size() != network.nodes_by_type.size()) return false;
  for (const SharedNode& t : network.nodes)
    if (t.node.has_temporal) return false;
  // Every stage-0 list, first-left input and right input has one feeder,
  // seen once per type.
  std::vector<uint8_t> net_fed(network.rule_nets.size(), 0), left_fed(network.nodes.size(), 0),
      right_fed(network.nodes.size(), 0);
  std::vector<uint8_t> site_seen(network.alpha_sites.size(), 0);
  for (std::size_t ty = 0; ty < network.sites_by_type.size(); ++ty) {
    for (uint32_t si : network.sites_by_type[ty]) {
      if (si >= network.alpha_sites.size() || site_seen[si]++) return false;
      const AlphaSite& s = network.alpha_sites[si];
      if (s.rule >= rules.size() || s.pos >= rules[s.rule].patterns.size()) return false;
      for (RuleIdx k : s.net_subs)
        if (k >= net_fed.size() || net_fed[k]++) return false;
      for (std::size_t n : s.node_subs)
        if (n >= left_fed.size() || left_fed[n]++) return false;
    }
    for (uint32_t n : network.nodes_by_type[ty]) {
      if (n >= network.nodes.size() || right_fed[n]++) return false;
      const SharedNode& T = network.nodes[n];
      if (T.rule >= rules.size() || T.pos >= rules[T.rule].patterns.size()) return false;
      const CompiledPattern& P = rules[T.rule].patterns[T.pos];
      if (P.acc && (P.acc->window_ms || P.acc->window_len)) return false;
    }
  }
  return true;
}

uint32_t Propagator::prime_batched(uint32_t from, uint32_t count) {
  for (uint32_t a = from; a < count;) {
    const uint32_t b = count - a > kPrimeChunk ? a + kPrimeChunk : count;
    uint32_t stop = b;
    for (uint32_t i = a; i < b; ++i) {
      if (interrupt.at_boundary()) {
        stop = i;
        break;
      }
    }
    prime_chunk(a, stop);
    if (stop < b) return stop;
    a = b;
  }
  return count;
}

void Propagator::prime_chunk(uint32_t from, uint32_t to) {
  PrimeScratch& ps = network.prime_scratch;
  if (ps.by_type.size() < store.data.size()) ps.by_type.resize(store.data.size());
  uint32_t last = UINT32_MAX;
  for (uint32_t i = from; i < to; ++i) {
    const store::FactRecord& rec = store.facts[i];
    if (!rec.alive) continue;
    check(rec.type.v < ps.by_type.size(), "fact type out of range");
    ps.by_type[rec.type.v].push_back(FactId{i});
    last = i;
  }
  if (last == UINT32_MAX) return;
  if (fact_origin.size() <= last) fact_origin.resize(last + 1);
  for (uint32_t i = from; i <= last; ++i)
    if (store.facts[i].alive) fact_origin[i] = FactOrigin{true, false, fire_count};
  mark_queries_pending();

  std::vector<bool> linked_before = std::move(network.linked_spare);
  const bool fast = network.link_fast_ready();
  if (fast) network.linked_flags_multi(linked_before);
  else network.linked_flags_into(linked_before);
  bool staged = false;

  for (std::size_t ty = 0; ty < ps.by_type.size(); ++ty) {
    std::vector<FactId>& facts = ps.by_type[ty];
    if (facts.empty()) continue;
    if (ty >= network.sites_by_type.size()) {
      facts.clear();
      continue;
    }
    ps.rows.clear();
    for (FactId f : facts) ps.rows.push_back(store.facts[f.v].row);
    const std::vector<uint32_t>& tsites = network.sites_by_type[ty];

    // A first test several of the type's patterns share runs once on the
    // chunk, each pattern then going on from the facts that passed it. A
    // pattern selects the same facts either way (the test records nothing,
    // and sees the same facts as in the pattern's own run).
    for (auto& [key, sh] : ps.shared) sh.uses = 0, sh.done = false;
    auto pattern_key = [&](std::size_t rule, std::size_t pos) {
      return first_test_key(rules[rule].patterns[pos]);
    };
    for (uint32_t si : tsites) {
      const AlphaSite& s = network.alpha_sites[si];
      if (std::string k = pattern_key(s.rule, s.pos); !k.empty()) ++ps.shared[k].uses;
    }
    for (uint32_t nd : network.nodes_by_type[ty]) {
      const SharedNode& T = network.nodes[nd];
      if (std::string k = pattern_key(T.rule, T.pos); !k.empty()) ++ps.shared[k].uses;
    }
    auto select = [&](std::size_t rule, std::size_t pos) -> std::size_t {
      if (std::string k = pattern_key(rule, pos); !k.empty()) {
        PrimeScratch::Shared& sh = ps.shared[k];
        if (sh.uses >= 2) {
          if (!sh.done) {
            network.alpha_select(rule, pos, facts, ps.rows, sh.facts, sh.rows, 0, 1);
            sh.done = true;
          }
          network.alpha_select(rule, pos, sh.facts, sh.rows, ps.sel, ps.sel_rows, 1);
          return ps.sel.size();
        }
      }
      network.alpha_select(rule, pos, facts, ps.rows, ps.sel, ps.sel_rows);
      return ps.sel.size();
    };

    auto stage_site = [&](uint32_t si, std::size_t n) {
      if (n == 0) return;
      AlphaSite& s = network.alpha_sites[si];
      staged = true;
      s.members.reserve_more(n);
      for (FactId f : ps.sel) s.members.insert(f);
      for (RuleIdx k : s.net_subs) {
        S0Stage& s0 = network.rule_nets[k].s0;
        const uint64_t fills = S0Stage::fill_events.load(std::memory_order_relaxed);
        for (FactId f : ps.sel) s0.add_ins(f, std::nullopt);
        network.s0_cand_after(static_cast<uint32_t>(k), fills);
      }
      for (std::size_t nd : s.node_subs) {
        FactStaged& left = network.nodes[nd].first_left;
        arrival += n;
        // Each primed fact reaches a first-left input once, ahead of any
        // other staging there (a suspended priming is finished first).
        left.add_fresh_inserts(ps.sel, std::nullopt, network::Phase::Main);
      }
    };
    const AlphaIndex* ix = ty < network.alpha_index.size() && network.alpha_index[ty].field != UINT32_MAX
                               ? &network.alpha_index[ty]
                               : nullptr;
    const store::Column* kcol = nullptr;
    if (ix && ix->field < store.data[ty].columns.size() &&
        store.data[ty].columns[ix->field].kind() == FieldType::Kind::I64)
      kcol = &store.data[ty].columns[ix->field];
    if (kcol) {
      // A site listed under an integer sees only the facts holding it (the
      // others fail its first test); the rest see the whole chunk; in the
      // order of the type's list either way.
      ps.keyed.clear();
      for (std::size_t i = 0; i < facts.size(); ++i) {
        const uint32_t row = ps.rows[i];
        if (kcol->validity && !(*kcol->validity)[row]) continue;
        ps.keyed.emplace_back(kcol->i64s()[row], static_cast<uint32_t>(i));
      }
      std::sort(ps.keyed.begin(), ps.keyed.end());
      // Each fact's key: the integer it holds, else null.
      if (network.alpha_keys.size() <= facts.back().v) network.alpha_keys.resize(facts.back().v + 1);
      for (FactId f : facts) network.alpha_keys[f.v] = AlphaKey{AlphaKey::Null, 0};
      for (const auto& [v, i] : ps.keyed) network.alpha_keys[facts[i].v] = AlphaKey{AlphaKey::Int, v};
      ps.kfacts.clear();
      ps.krows.clear();
      ps.cands.clear();
      for (std::size_t a = 0; a < ps.keyed.size();) {
        std::size_t b = a;
        for (; b < ps.keyed.size() && ps.keyed[b].first == ps.keyed[a].first; ++b) {
          ps.kfacts.push_back(facts[ps.keyed[b].second]);
          ps.krows.push_back(ps.rows[ps.keyed[b].second]);
        }
        auto it = ix->by_const.find(ps.keyed[a].first);
        if (it != ix->by_const.end())
          for (uint32_t k : it->second)
            ps.cands.emplace_back(k, static_cast<uint32_t>(a), static_cast<uint32_t>(b - a));
        a = b;
      }
      for (uint32_t k : ix->rest) ps.cands.emplace_back(k, UINT32_MAX, 0);
      std::sort(ps.cands.begin(), ps.cands.end());
      for (const auto& [k, first, cnt] : ps.cands) {
        const AlphaSite& s = network.alpha_sites[tsites[k]];
        if (first == UINT32_MAX) {
          stage_site(tsites[k], select(s.rule, s.pos));
        } else {
          network.alpha_select(s.rule, s.pos, std::span<const FactId>(ps.kfacts.data() + first, cnt),
                       std::span<const uint32_t>(ps.krows.data() + first, cnt), ps.sel, ps.sel_rows);
          stage_site(tsites[k], ps.sel.size());
        }
      }
    } else {
      for (FactId f : facts)
        if (f.v < network.alpha_keys.size()) network.alpha_keys[f.v] = AlphaKey{};
      for (uint32_t si : tsites) {
        const AlphaSite& s = network.alpha_sites[si];
        stage_site(si, select(s.rule, s.pos));
      }
    }

    for (uint32_t nd : network.nodes_by_type[ty]) {
      SharedNode& T = network.nodes[nd];
      const CompiledPattern& P = rules[T.rule].patterns[T.pos];
      const std::size_t n = select(T.rule, T.pos);
      if (n == 0) continue;
      staged = true;
      const bool blocker = P.kind == CeKind::Not && !P.has_beta;
      network::grow_map(T.admitted, n);
      for (FactId f : ps.sel) {
        T.admitted.insert(f);
        if (blocker && !T.blocker_arrived && first_live_blocker(T, f)) T.blocker_arrived = true;
      }
      arrival += n;
      T.node.staged_right.add_fresh_inserts(ps.sel, std::nullopt, network::Phase::Main);
    }
    facts.clear();
  }

  if (staged) {
    if (fast) network.note_link_fast(linked_before, link_stamp());
    else network.note_link_effects(linked_before, link_stamp());
  }
  network.linked_spare = std::move(linked_before);
}

}  // namespace varlox::engine
