// Length and time windows at the entrance of accumulate nodes, and the
// queued accumulate work: source facts enter a node by admission (its
// admitted set), a window may refuse or evict them (its windowed-out set),
// and outside updates and deletes that concern windowed sources wait on the
// pending list until the next insert or fire drains it.
#include <algorithm>

#include "accumulate/accumulators.h"
#include "store/fault.h"

namespace varlox::engine {

namespace {

constexpr uint64_t kAllFields = ~uint64_t{0};

bool windowed(const CompiledPattern& p) { return p.acc && (p.acc->window_ms || p.acc->window_len); }

}  // namespace

bool Accumulators::window_time_admits(const CompiledPattern& P, FactId f) const {
  if (!P.acc || !P.acc->window_ms) return true;
  const TypeId type = store_.facts.at(f.v).type;
  auto ev = events_.find(type);
  if (ev == events_.end()) return true;
  Value ts = store_.temporal_ts(f, ev->second.ts_field);
  if (!ts.is_i64()) return true;
  int64_t until;
  // A window end past the largest time is never reached.
  if (__builtin_add_overflow(ts.as_i64(), *P.acc->window_ms, &until)) return true;
  return clock_ < until;
}

void Accumulators::window_length_admit(std::size_t n, const CompiledPattern& P, FactId f) {
  if (!P.acc || !P.acc->window_len) return;
  AccNodeState& S = node(n);
  if (!S.len_members.insert(f).second) return;
  const auto k = static_cast<int64_t>(S.len_fifo.size());
  S.len_fifo.push_back(f);
  if (k >= *P.acc->window_len) {
    FactId oldest = S.len_fifo.front();
    S.len_fifo.pop_front();
    S.len_members.erase(oldest);
    stage_removal(n, oldest);
  }
}

void Accumulators::stage_removal(std::size_t n, FactId f) {
  const AccNodeView at = host_.acc_node(n);
  if (!at.admitted.erase(f)) return;
  node(n).windowed_out.insert(f);
  host_.acc_mark_queries_pending();
  std::vector<bool> linked_before = host_.acc_link_flags();
  at.node.staged_right.add_del(f, std::nullopt);
  host_.acc_note_link_effects(linked_before);
}

void Accumulators::window_on_update(std::size_t n, FactId f, uint64_t mask, network::Pos pos,
                                    std::vector<bool>& linked_before) {
  const AccNodeView at = host_.acc_node(n);
  AccNodeState& S = node(n);
  const CompiledPattern& P = pattern_of(at);
  const bool admitted = at.admitted.contains(f);
  const bool passes = host_.acc_alpha_passes(n, f);
  // For an admitted fact, relevant means the change touches a field the
  // pattern reads, in a test or a binding: a test against an earlier
  // pattern's binding (the join) counts as much as a bound field, since the
  // fact's matches may change with it.
  const bool relevant = mask == kAllFields || (mask & P.read_mask) != 0;
  // A fact the window evicted (or that stopped passing while admitted) comes
  // back only through a change of a field it binds. A change of a tested
  // field alone, the timestamp included, leaves it out: otherwise any such
  // update would undo a length or time eviction.
  const bool rebinds = mask == kAllFields || (mask & P.bound_mask) != 0;
  auto readmit = [&](bool length) {
    S.windowed_out.erase(f);
    at.admitted.insert(f);
    if (length) window_length_admit(n, P, f);
    at.node.staged_right.del.remove_first_by_key(f);
    at.node.staged_right.add_update_back(f, pos);
  };
  if (admitted && !passes) {
    at.admitted.erase(f);
    S.windowed_out.insert(f);
    at.node.staged_right.add_del(f, pos);
  } else if (admitted && relevant) {
    at.node.staged_right.add_update_back(f, pos);
  } else if (admitted) {
    host_.acc_rekey_right(n, f);
  } else if (passes) {
    if (S.windowed_out.contains(f)) {
      if (rebinds && !expired(f)) readmit(false);
    } else if (!window_time_admits(P, f)) {
      S.windowed_out.insert(f);
    } else if (expired(f)) {
      // An expired event that comes to the window takes its place in a
      // length window, as any arrival does, but counts for nothing.
      S.windowed_out.insert(f);
      window_length_admit(n, P, f);
    } else {
      readmit(true);
    }
  }
  host_.acc_note_link_effects(linked_before);
}

void Accumulators::drain_pending() {
  if (pending_.empty()) return;
  std::vector<std::pair<FactId, AccWork>> work = std::move(pending_);
  pending_.clear();
  std::unordered_map<uint32_t, std::size_t> first_delete;
  for (std::size_t i = 0; i < work.size(); ++i)
    if (work[i].second.kind == 1) first_delete.emplace(work[i].first.v, i);
  std::vector<bool> linked_before = host_.acc_link_flags();

  for (std::size_t i = 0; i < work.size(); ++i) {
    const FactId f = work[i].first;
    const AccWork w = work[i].second;
    const TypeId type = store_.facts.at(f.v).type;
    const std::vector<uint32_t>& type_nodes = host_.acc_nodes_of_type(type);
    auto acc_node = [&](const CompiledPattern& P) { return P.type_id == type && P.admitted() && P.acc.has_value(); };

    if (w.kind == 1) {
      for (uint32_t ni : type_nodes) {
        const AccNodeView at = host_.acc_node(ni);
        if (!acc_node(pattern_of(at))) continue;
        network::Node& N = at.node;
        if (!at.admitted.erase(f)) {
          forget_out(ni, f);
          host_.acc_note_link_effects(linked_before);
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
          for (const auto& e : N.lefts) N.staged_left.add_update(e.tuple, std::nullopt, network::Phase::Update);
          host_.acc_reevaluate_rules_through(ni);
        }
        host_.acc_note_link_effects(linked_before);
      }
      continue;
    }

    if (!store_.facts.at(f.v).alive) {
      auto d = first_delete.find(f.v);
      if (d == first_delete.end() || d->second < i) continue;
    }
    const uint64_t m = w.mask;
    for (uint32_t ni : type_nodes) {
      const AccNodeView at = host_.acc_node(ni);
      const CompiledPattern& P = pattern_of(at);
      if (!acc_node(P)) continue;
      if (windowed(P)) {
        window_on_update(ni, f, m, std::nullopt, linked_before);
        continue;
      }
      const bool in = at.admitted.contains(f);
      const bool passes = host_.acc_alpha_passes(ni, f);
      if (in && passes) {
        if (m == kAllFields || (m & P.read_mask) != 0) {
          at.node.staged_right.add_update_back(f, std::nullopt);
        } else {
          host_.acc_rekey_right(ni, f);
        }
        host_.acc_note_link_effects(linked_before);
      } else if (in) {
        // Left to the second pass.
      } else if (passes && !windowed_out(ni, f) && !expired(f)) {
        at.admitted.insert(f);
        const network::Phase phase =
            at.node.staged_right.del.contains(f) ? network::Phase::RightInsert : network::Phase::Main;
        at.node.staged_right.add_insert(f, std::nullopt, phase);
        host_.acc_note_link_effects(linked_before);
      } else {
        host_.acc_note_link_effects(linked_before);
      }
    }
    for (uint32_t ni : type_nodes) {
      const AccNodeView at = host_.acc_node(ni);
      const CompiledPattern& P = pattern_of(at);
      if (!acc_node(P)) continue;
      if (windowed(P)) continue;
      if (!at.admitted.contains(f)) continue;
      if (host_.acc_alpha_passes(ni, f)) continue;
      at.admitted.erase(f);
      at.node.staged_right.add_del(f, std::nullopt);
      host_.acc_note_link_effects(linked_before);
    }
  }
}

}  // namespace varlox::engine
