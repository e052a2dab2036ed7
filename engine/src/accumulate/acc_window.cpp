// Length and time windows at the entrance of accumulate nodes, and the
// queued accumulate work: source facts enter a node by admission (its
// admitted set), a window may refuse or evict them (its evicted set), and
// outside updates and deletes that concern windowed sources wait on the
// pending list until the next insert or fire drains it.
#include <algorithm>

#include "engine/engine.h"
#include "propagate/join_env_impl.h"
#include "store/fault.h"

namespace varlox::engine {

namespace {

constexpr uint64_t kAllFields = ~uint64_t{0};

const CompiledPattern& node_pattern(const Engine& e, std::size_t n) {
  const TrieNode& T = e.nodes.at(n);
  return e.rules.at(T.rule).patterns.at(T.pos);
}

bool windowed(const CompiledPattern& p) { return p.acc && (p.acc->window_ms || p.acc->window_len); }

}  // namespace

bool Engine::window_time_admits(std::size_t n, FactId f) const {
  const CompiledPattern& P = node_pattern(*this, n);
  if (!P.acc || !P.acc->window_ms) return true;
  const TypeId type = store.facts.at(f.v).type;
  const EventDecl* ev = event_clock.decl_of(type);
  if (!ev) return true;
  Value ts = store.temporal_ts(f, ev->ts_field);
  if (!ts.is_i64()) return true;
  int64_t until;
  // A window end past the largest time is never reached.
  if (__builtin_add_overflow(ts.as_i64(), *P.acc->window_ms, &until)) return true;
  return event_clock.now() < until;
}

void Engine::window_length_admit(std::size_t n, FactId f) {
  const CompiledPattern& P = node_pattern(*this, n);
  if (!P.acc || !P.acc->window_len) return;
  TrieNode& T = nodes[n];
  if (!T.len_members.insert(f).second) return;
  const auto k = static_cast<int64_t>(T.len_fifo.size());
  T.len_fifo.push_back(f);
  if (k >= *P.acc->window_len) {
    FactId oldest = T.len_fifo.front();
    T.len_fifo.pop_front();
    T.len_members.erase(oldest);
    stage_acc_removal(n, oldest);
  }
}

void Engine::stage_acc_removal(std::size_t n, FactId f) {
  TrieNode& T = nodes.at(n);
  if (!T.admitted.erase(f)) return;
  T.windowed_out.insert(f);
  mark_queries_pending();
  std::vector<bool> linked_before = linked_flags(0, rules.size());
  nodes[n].node.staged_right.add_del(f, std::nullopt);
  note_link_effects(linked_before);
}

void Engine::window_acc_on_update(std::size_t n, FactId f, uint64_t mask, Origin pos, std::vector<bool>& linked_before) {
  TrieNode& T = nodes.at(n);
  const CompiledRule& rule = rules.at(T.rule);
  const CompiledPattern& P = rule.patterns.at(T.pos);
  const bool admitted = T.admitted.contains(f);
  const bool passes = alpha_passes_fields(T.rule, T.pos, f);
  // Relevant: the change touches a field the pattern reads, in a test or a
  // binding. A test against an earlier pattern's binding (the join) counts
  // as much as a bound field: the fact's matches may change with it.
  const bool relevant = mask == kAllFields || (mask & P.read_mask) != 0;
  auto readmit = [&](bool length) {
    T.windowed_out.erase(f);
    T.admitted.insert(f);
    if (length) window_length_admit(n, f);
    nodes[n].node.staged_right.del.remove_first_by_key(f);
    nodes[n].node.staged_right.add_upd_back(f, pos);
  };
  if (admitted && !passes) {
    T.admitted.erase(f);
    T.windowed_out.insert(f);
    T.node.staged_right.add_del(f, pos);
  } else if (admitted && relevant) {
    T.node.staged_right.add_upd_back(f, pos);
  } else if (admitted) {
    JoinEnvImpl env(store, rule, fire_epoch, false);
    T.node.re_add_right_fact(f, env.key_of_right(T.pos - 1, f));
  } else if (passes) {
    if (T.windowed_out.contains(f)) {
      if (relevant) readmit(false);
    } else if (!window_time_admits(n, f)) {
      T.windowed_out.insert(f);
    } else {
      readmit(true);
    }
  }
  note_link_effects(linked_before);
}

void Engine::drain_acc_pending() {
  if (acc_pending.empty()) return;
  std::vector<std::pair<FactId, AccWork>> work = std::move(acc_pending);
  acc_pending.clear();
  std::unordered_map<uint32_t, std::size_t> first_delete;
  for (std::size_t i = 0; i < work.size(); ++i)
    if (work[i].second.kind == 1) first_delete.emplace(work[i].first.v, i);
  std::vector<bool> linked_before = linked_flags(0, rules.size());

  static const std::vector<uint32_t> kNone;
  for (std::size_t i = 0; i < work.size(); ++i) {
    const FactId f = work[i].first;
    const AccWork w = work[i].second;
    const TypeId type = store.facts.at(f.v).type;
    const std::vector<uint32_t>& type_nodes = type.v < nodes_by_type.size() ? nodes_by_type[type.v] : kNone;
    auto acc_node = [&](uint32_t ni) {
      const CompiledPattern& P = node_pattern(*this, ni);
      return P.type_id == type && P.admitted() && P.acc.has_value();
    };

    if (w.kind == 1) {
      for (uint32_t ni : type_nodes) {
        if (!acc_node(ni)) continue;
        TrieNode& T = nodes[ni];
        network::Node& N = T.node;
        if (!T.admitted.erase(f)) {
          T.windowed_out.erase(f);
          note_link_effects(linked_before);
          continue;
        }
        // An admitted fact whose insert is not pending sits in the node's
        // right memory (and, for a groupby, in a group) whether or not an
        // update of it is pending: only a staged delete takes it out, and
        // staging it withdraws the pending update.
        const bool refresh = N.staged_right.ins.contains(f);
        N.staged_right.add_del(f, std::nullopt);
        if (refresh) {
          // The fact never reached the node's memories: its tuples are
          // re-evaluated as they stand.
          for (const auto& e : N.lefts) N.staged_left.add_upd_ph(e.tuple, std::nullopt, 2);
          for (std::size_t r = 0; r < rules.size(); ++r) {
            const RuleNet& net = rule_nets[r];
            if (std::find(net.node_at.begin(), net.node_at.end(), ni) == net.node_at.end()) continue;
            bool all = true;
            for (std::size_t p = 0; p < rules[r].patterns.size() && all; ++p) all = pos_linked(r, p);
            if (!all) continue;
            RuleNet& m = rule_nets[r];
            m.attention = true;
            m.dirty = true;
            m.pending_eval = true;
            m.dirty_stamp = arrival;
          }
        }
        note_link_effects(linked_before);
      }
      continue;
    }

    if (!store.facts.at(f.v).alive) {
      auto d = first_delete.find(f.v);
      if (d == first_delete.end() || d->second < i) continue;
    }
    const uint64_t m = w.mask;
    for (uint32_t ni : type_nodes) {
      if (!acc_node(ni)) continue;
      const CompiledPattern& P = node_pattern(*this, ni);
      if (windowed(P)) {
        window_acc_on_update(ni, f, m, std::nullopt, linked_before);
        continue;
      }
      TrieNode& T = nodes[ni];
      const bool in = T.admitted.contains(f);
      const bool passes = alpha_passes_fields(T.rule, T.pos, f);
      if (in && passes) {
        if (m == kAllFields || (m & P.read_mask) != 0) {
          T.node.staged_right.add_upd_back(f, std::nullopt);
        } else {
          JoinEnvImpl env(store, rules[T.rule], fire_epoch, false);
          T.node.re_add_right_fact(f, env.key_of_right(T.pos - 1, f));
        }
        note_link_effects(linked_before);
      } else if (in) {
        // Left to the second pass.
      } else if (passes && !T.windowed_out.contains(f)) {
        T.admitted.insert(f);
        const uint8_t phase = T.node.staged_right.del.contains(f) ? 1 : 0;
        T.node.staged_right.add_ins_ph(f, std::nullopt, phase);
        note_link_effects(linked_before);
      } else {
        note_link_effects(linked_before);
      }
    }
    for (uint32_t ni : type_nodes) {
      if (!acc_node(ni)) continue;
      const CompiledPattern& P = node_pattern(*this, ni);
      if (windowed(P)) continue;
      TrieNode& T = nodes[ni];
      if (!T.admitted.contains(f)) continue;
      if (alpha_passes_fields(T.rule, T.pos, f)) continue;
      T.admitted.erase(f);
      T.node.staged_right.add_del(f, std::nullopt);
      note_link_effects(linked_before);
    }
  }
}

}  // namespace varlox::engine
