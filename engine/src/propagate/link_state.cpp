// The network's link state (can every pattern position of a rule contribute
// now?), the dirty test (has a rule staged work its evaluation has not
// consumed?), the link passes that propagation runs after each staging, and
// the staging snapshot taken before a change batch.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "propagate/join_env_impl.h"
#include "propagate/network.h"
#include "store/env.h"
#include "store/fault.h"

namespace varlox::engine {

LinkProbe MatchNetwork::link_probe(std::size_t r, std::size_t p) const {
  check(r < rules.size() && r < rule_nets.size(), "rule index out of range");
  const CompiledRule& rule = rules[r];
  check(p < rule.patterns.size(), "pattern position out of range");
  const RuleNet& net = rule_nets[r];
  LinkProbe probe;
  probe.pos = static_cast<uint32_t>(p);
  if (p == 0) {
    if (net.lia0 < alpha_sites.size()) {
      probe.kind = LinkProbe::Site;
      probe.index = static_cast<uint32_t>(net.lia0);
    }
    return probe;
  }
  // A position without a node stays General, whose reading reports it.
  if (p - 1 >= net.node_at.size() || net.node_at[p - 1] >= nodes.size()) return probe;
  const CompiledPattern& P = rule.patterns[p];
  if (P.acc || P.qce || P.role.kind == SubRole::Kind::Member) {
    probe.kind = LinkProbe::Always;
  } else if (P.role.kind == SubRole::Kind::Plain) {
    if (P.kind != CeKind::Not) {
      probe.kind = LinkProbe::Admitted;
    } else {
      probe.kind = P.has_beta ? LinkProbe::Always : LinkProbe::NotBlocker;
    }
    probe.index = static_cast<uint32_t>(net.node_at[p - 1]);
  } else if (P.kind == CeKind::Not) {
    probe.kind = LinkProbe::Always;  // a sub-network not
  }
  return probe;
}

bool MatchNetwork::probe_linked(std::size_t r, const LinkProbe& probe) const {
  switch (probe.kind) {
    case LinkProbe::Always:
      return true;
    case LinkProbe::Site:
      return !alpha_sites[probe.index].members.empty();
    case LinkProbe::Admitted:
      return !nodes[probe.index].admitted.empty();
    case LinkProbe::NotBlocker: {
      const SharedNode& t = nodes[probe.index];
      return t.admitted.empty() || t.blocker_arrived;
    }
    case LinkProbe::General:
      break;
  }
  const CompiledRule& rule = rules[r];
  const RuleNet& net = rule_nets[r];
  const std::size_t p = probe.pos;
  if (p == 0) return !alpha_sites.at(net.lia0).members.empty();
  // A sub-network conditional element.
  const CompiledPattern& P = rule.patterns[p];
  const SharedNode& T = nodes.at(net.node_at.at(p - 1));
  if (!staged_nonempty(T.in_left) && T.subnet_matches.empty()) {
    std::size_t span = P.role.group_members;
    check(span <= p, "sub-network span out of range");
    for (std::size_t i = p - span; i < p; ++i) {
      if (rule.patterns[i].kind == CeKind::Not) continue;
      check(i >= 1, "sub-network member at position 0");
      if (nodes.at(net.node_at.at(i - 1)).admitted.empty()) return false;
    }
  }
  return true;
}

void MatchNetwork::index_links() {
  check(rule_nets.size() >= rules.size(), "rule index out of range");
  one_site.assign(rules.size(), UINT32_MAX);
  multi_rules.clear();
  for (std::size_t r = 0; r < rules.size(); ++r) {
    if (rules[r].patterns.size() == 1) one_site[r] = static_cast<uint32_t>(rule_nets[r].lia0);
    else multi_rules.push_back(static_cast<uint32_t>(r));
  }
  for (RuleNet& net : rule_nets) net.s0_only = net.node_at.empty();
  for (const SharedNode& t : nodes)
    for (const Subscriber& s : t.subscribers)
      if (s.tag == Subscriber::Tag::Terminal && s.index < rule_nets.size()) rule_nets[s.index].s0_only = false;
  // The same reading as pos_linked, decided once per position.
  link_probes.clear();
  link_probe_start.assign(1, 0);
  for (std::size_t r = 0; r < rules.size(); ++r) {
    for (std::size_t p = 0; p < rules[r].patterns.size(); ++p) {
      LinkProbe probe = link_probe(r, p);
      if (probe.kind != LinkProbe::Always) link_probes.push_back(probe);
    }
    link_probe_start.push_back(static_cast<uint32_t>(link_probes.size()));
  }
  s0_cands.clear();
  s0_fills_seen = UINT64_MAX;
  link_fast = true;
}

[[gnu::hot]]
bool MatchNetwork::pos_linked(std::size_t r, std::size_t p) const { return probe_linked(r, link_probe(r, p)); }

// Every position of rule r is linked (tested in ascending order, stopping at
// the first that is not). A one-pattern rule is linked when its alpha site
// has members; that case is asked for every rule on every staging, so it
// skips the general test, reading the site from the compact rule index.
inline bool MatchNetwork::all_linked(std::size_t r) const {
  if (r < one_site.size() && one_site[r] != UINT32_MAX)
    return !alpha_sites[one_site[r]].members.empty();
  const std::size_t n = rules[r].patterns.size();
  if (n == 1) return !alpha_sites[rule_nets[r].lia0].members.empty();
  if (link_probe_start.size() == rules.size() + 1) {
    for (uint32_t k = link_probe_start[r]; k < link_probe_start[r + 1]; ++k)
      if (!probe_linked(r, link_probes[k])) return false;
    return true;
  }
  for (std::size_t p = 0; p < n; ++p)
    if (!pos_linked(r, p)) return false;
  return true;
}

[[gnu::hot]]
bool MatchNetwork::rule_linked(std::size_t r) const {
  check(r < rules.size() && r < rule_nets.size(), "rule index out of range");
  return all_linked(r);
}

std::vector<bool> MatchNetwork::linked_flags(std::size_t start, std::size_t end) const {
  check(end <= rules.size() && end <= rule_nets.size(), "rule index out of range");
  std::vector<bool> out;
  out.reserve(end - start);
  for (std::size_t r = start; r < end; ++r) out.push_back(all_linked(r));
  return out;
}

void MatchNetwork::linked_flags_into(std::vector<bool>& out) const {
  check(rule_nets.size() >= rules.size(), "rule index out of range");
  out.resize(rules.size());
  for (std::size_t r = 0; r < rules.size(); ++r) out[r] = all_linked(r);
}

[[gnu::hot]]
bool MatchNetwork::rule_dirty(std::size_t r) const {
  const RuleNet& net = rule_nets.at(r);
  if (net.s0_only) return !net.s0.empty();
  if (!net.s0.empty()) return true;
  if (staged_nonempty(net.term)) return true;
  for (std::size_t idx : net.node_at) {
    const SharedNode& t = nodes.at(idx);
    if (staged_nonempty(t.node.staged_right) || staged_nonempty(t.node.staged_left) || staged_nonempty(t.in_left) ||
        staged_nonempty(t.first_left) || !t.node.released_not.empty())
      return true;
  }
  return false;
}

[[gnu::hot]]
void MatchNetwork::link_visit(std::size_t r, bool was, bool now, const LinkStamp& stamp) {
  RuleNet& net = rule_nets[r];
  if (was && !now) {
    net.attention = true;
    net.dirty = true;
    net.pending_eval = false;
    net.eager_mark = false;
  }
  if (!was && now && stamp.expiring) {
    // A rule linked by an expiry retraction: staged right inserts of live
    // facts enter right memory before the rule is next evaluated.
    for (std::size_t n : net.node_at) {
      SharedNode& t = nodes.at(n);
      if (t.node.has_temporal) continue;
      JoinEnvImpl env(store, rules[r], stamp.fire_epoch, false);
      t.node.drain_staged_rights_to_memory_if(env, t.pos - 1, std::nullopt,
                                              [&](FactId f) { return store.facts.at(f.v).alive; });
    }
  }
  if (now) {
    if (!net.linked) net.linked = true;
    // A rule already flagged as below is left alone without asking whether
    // it is dirty: the answer would change no flag.
    if (!net.flagged_for_eval() && rule_dirty(r)) {
      net.dirty = true;
      net.pending_eval = true;
      net.eager_mark = false;
      net.attention = true;
    }
  }
}

void MatchNetwork::note_link_effects(std::vector<bool>& linked_before, const LinkStamp& stamp) {
  check(linked_before.size() >= rules.size(), "linked-before list shorter than the rules");
  check(rule_nets.size() >= rules.size(), "rule index out of range");
  for (std::size_t r = 0; r < rules.size(); ++r) {
    const bool now = all_linked(r);
    link_visit(r, linked_before[r], now, stamp);
    linked_before[r] = now;
  }
}

[[gnu::hot]]
void MatchNetwork::linked_flags_multi(std::vector<bool>& out) const {
  out.resize(rules.size());
  for (uint32_t r : multi_rules) out[r] = all_linked(r);
}

void MatchNetwork::refresh_s0_cands() {
  const uint64_t fills = S0Stage::fill_events.load(std::memory_order_relaxed);
  if (fills == s0_fills_seen) return;
  s0_fills_seen = fills;
  s0_cands.clear();
  s0_cand_flag.assign(rules.size(), 0);
  for (uint32_t r = 0; r < rules.size(); ++r) {
    if (one_site[r] == UINT32_MAX) continue;
    const RuleNet& net = rule_nets[r];
    if (!net.s0.empty() || staged_nonempty(net.term)) {
      s0_cands.push_back(r);
      s0_cand_flag[r] = 1;
    }
  }
}

void MatchNetwork::s0_cand_after(uint32_t k, uint64_t fills_before) {
  // A list that was already out of date is rebuilt by the next refresh.
  if (s0_fills_seen != fills_before || s0_cand_flag.size() != rules.size()) return;
  s0_fills_seen = S0Stage::fill_events.load(std::memory_order_relaxed);
  if (!s0_cand_flag[k]) {
    s0_cand_flag[k] = 1;
    s0_cands.push_back(k);
  }
}

// The same effects as note_link_effects after a staging on the insert road,
// visiting only the rules they can reach. A one-pattern rule's effects are
// those of a linked rule with staged work (an insert never unlinks a rule,
// and such a rule has no nodes to drain when an expiry links it), so only
// the one-pattern rules with staged work are visited: they are among
// `s0_cands`, kept by watching the stage-0 lists go from empty to holding
// entries. The rules of more patterns are all visited as before. One rule's
// effects never read another's, except for the expiry drain, which only
// rules of more patterns have.
[[gnu::hot]]
void MatchNetwork::note_link_fast(std::vector<bool>& linked_before, const LinkStamp& stamp, bool moved) {
  if (moved) {
    for (uint32_t r : multi_rules) {
      const bool now = all_linked(r);
      link_visit(r, linked_before[r], now, stamp);
      linked_before[r] = now;
    }
  } else {
    // Links as they were (so `linked_before` is not read: it may not have
    // been taken): only a linked rule's visit can change anything, and a
    // rule already flagged as the visit would leave it is not asked whether
    // it is linked (unless it was never seen linked).
    for (uint32_t r : multi_rules) {
      RuleNet& net = rule_nets[r];
      if (net.flagged_for_eval() && net.linked) continue;
      if (all_linked(r)) link_visit(r, true, true, stamp);
    }
  }
  refresh_s0_cands();
  for (std::size_t i = 0; i < s0_cands.size();) {
    const uint32_t r = s0_cands[i];
    const RuleNet& net = rule_nets[r];
    // Flags already as a visit of a dirty rule leaves them: the visit would
    // change nothing the agenda reads.
    if (net.flagged_for_eval()) {
      ++i;
      continue;
    }
    if (net.s0.empty() && !staged_nonempty(net.term)) {
      // Nothing staged: the full pass would leave it alone. It comes back
      // when its list fills again.
      s0_cand_flag[r] = 0;
      s0_cands[i] = s0_cands.back();
      s0_cands.pop_back();
      continue;
    }
    const bool now = !alpha_sites[one_site[r]].members.empty();
    link_visit(r, now, now, stamp);
    ++i;
  }
}

namespace {

// Ranges of one list per key, from (key, rule) pairs: each range sorted,
// without repeats.
void ranges_of(std::vector<std::pair<uint32_t, uint32_t>>& pairs, std::size_t keys, std::vector<uint32_t>& start,
               std::vector<uint32_t>& out) {
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  start.assign(keys + 1, 0);
  out.clear();
  out.reserve(pairs.size());
  std::size_t i = 0;
  for (std::size_t k = 0; k < keys; ++k) {
    start[k] = static_cast<uint32_t>(out.size());
    for (; i < pairs.size() && pairs[i].first == k; ++i) out.push_back(pairs[i].second);
  }
  start[keys] = static_cast<uint32_t>(out.size());
}

}  // namespace

std::optional<uint64_t> MatchNetwork::one_rule_fields(std::size_t r, TypeId t) const {
  const CompiledRule& rule = rules[r];
  if (rule.patterns.size() != 1) return std::nullopt;
  const CompiledPattern& P = rule.patterns[0];
  if (P.kind != CeKind::Positive || P.type_id != t || P.acc || P.qce || P.role.kind != SubRole::Kind::Plain)
    return std::nullopt;
  uint64_t used = 0;
  for (const CompiledCmp& c : P.cmps) used |= uint64_t{1} << (c.field & 63);
  return used;
}

ChangeLinkPass MatchNetwork::begin_change_link_pass(TypeId type, bool expiring) {
  ChangeLinkPass pass;
  pass.reach = reach_begin(type, expiring);
  if (!pass.reach) pass.linked_before = linked_flags(0, rules.size());
  return pass;
}

bool MatchNetwork::link_check_wanted() {
  static const bool on = env::is_set("VARLO_LINK_CHECK");
  return on;
}

bool MatchNetwork::reach_begin(TypeId type, bool expiring) {
  if (!reach_index() || expiring) return false;
  if (type.v < reach_type_full.size() && reach_type_full[type.v]) return false;
  if (reach_check < 0) reach_check = env::is_set("VARLO_LINK_CHECK") ? 1 : 0;
  ++reach_serial;
  if (reach_check) linked_flags_into(reach_check_before);
  return true;
}

void MatchNetwork::index_node_rules() {
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  for (uint32_t r = 0; r < rule_nets.size(); ++r)
    for (std::size_t n : rule_nets[r].node_at) pairs.emplace_back(static_cast<uint32_t>(n), r);
  ranges_of(pairs, nodes.size(), node_rule_start, node_rule_list);
}

bool MatchNetwork::reach_index() {
  if (!link_fast_ready()) return false;
  if (!reach_ready) {
    // A node's staged lists and link reading belong to every rule whose
    // chain passes through it; a site's to the rules whose first pattern
    // reads it and to those of the nodes it feeds.
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    for (uint32_t r = 0; r < rules.size(); ++r)
      if (rule_nets[r].lia0 < alpha_sites.size()) pairs.emplace_back(static_cast<uint32_t>(rule_nets[r].lia0), r);
    for (uint32_t si = 0; si < alpha_sites.size(); ++si) {
      for (RuleIdx k : alpha_sites[si].net_subs) pairs.emplace_back(si, static_cast<uint32_t>(k));
      for (std::size_t n : alpha_sites[si].node_subs)
        for (uint32_t i = node_rule_start[n]; i < node_rule_start[n + 1]; ++i)
          pairs.emplace_back(si, node_rule_list[i]);
    }
    ranges_of(pairs, alpha_sites.size(), reach_site_start, reach_site_rules);
    // A windowed accumulate steps its window inside the update with the
    // full pass.
    reach_type_full.assign(nodes_by_type.size(), 0);
    for (std::size_t t = 0; t < nodes_by_type.size(); ++t)
      for (uint32_t n : nodes_by_type[t]) {
        const CompiledPattern& P = rules[nodes[n].rule].patterns[nodes[n].pos];
        if (P.acc && (P.acc->window_ms || P.acc->window_len)) reach_type_full[t] = 1;
      }
    reach_seen.assign(rules.size(), 0);
    reach_was.assign(rules.size(), 0);
    // From now on every rule reports its flag changes; until its first
    // visit, every rule waits.
    if (!reach_sink) reach_sink = std::make_unique<FlagSink>();
    reach_sink->queued.assign(rules.size(), 1);
    reach_sink->queue.resize(rules.size());
    for (uint32_t r = 0; r < rules.size(); ++r) {
      reach_sink->queue[r] = r;
      rule_nets[r].self = r;
      rule_nets[r].sink = reach_sink.get();
    }
    // Per type, the one-pattern rules an update marks when it misses every
    // field they test, with those fields.
    reach_one_start.assign(sites_by_type.size() + 1, 0);
    reach_one.clear();
    for (std::size_t t = 0; t < sites_by_type.size(); ++t) {
      reach_one_start[t] = static_cast<uint32_t>(reach_one.size());
      for (uint32_t si : sites_by_type[t])
        for (RuleIdx r : alpha_sites[si].net_subs) {
          if (auto used = one_rule_fields(r, TypeId{static_cast<uint32_t>(t)}))
            reach_one.emplace_back(static_cast<uint32_t>(r), *used);
        }
    }
    reach_one_start[sites_by_type.size()] = static_cast<uint32_t>(reach_one.size());
    reach_ready = true;
  }
  return true;
}

void MatchNetwork::reach_touch_rule(uint32_t r) {
  if (reach_seen[r] != reach_serial) {
    reach_seen[r] = reach_serial;
    reach_was[r] = all_linked(r);
  }
  if (!reach_sink->queued[r]) {
    reach_sink->queued[r] = 1;
    reach_sink->queue.push_back(r);
  }
}

[[gnu::hot]]
void MatchNetwork::reach_carry_eval(std::size_t r) {
  if (!reach_ready || r >= reach_seen.size()) return;
  reach_touch_rule(static_cast<uint32_t>(r));
  // A one-pattern rule has no nodes (its record's node list is not read).
  if (r < one_site.size() && one_site[r] != UINT32_MAX) return;
  for (std::size_t n : rule_nets[r].node_at) reach_touch_node(static_cast<uint32_t>(n));
}

[[gnu::hot]]
void MatchNetwork::reach_touch_site(uint32_t si) {
  for (uint32_t i = reach_site_start[si]; i < reach_site_start[si + 1]; ++i) reach_touch_rule(reach_site_rules[i]);
}

[[gnu::hot]]
void MatchNetwork::reach_touch_node(uint32_t n) {
  for (uint32_t i = node_rule_start[n]; i < node_rule_start[n + 1]; ++i) reach_touch_rule(node_rule_list[i]);
}

// The rules noted since the last pass, in rule order, as note_link_effects
// visits them; every other rule's visit would change nothing (checked
// against the full pass under VARLO_LINK_CHECK).
[[gnu::hot]]
void MatchNetwork::note_link_reach(const LinkStamp& stamp, bool grew) {
  reach_visit.swap(reach_sink->queue);
  reach_sink->queue.clear();
  if (reach_visit.size() > 1) std::sort(reach_visit.begin(), reach_visit.end());
  // A rule stays marked as waiting while visited, so the visit's own flag
  // changes do not list it again.
  for (uint32_t r : reach_visit) {
    const bool seen = reach_seen[r] == reach_serial;
    const bool now = (grew && seen && reach_was[r]) || all_linked(r);
    // A rule not noted before a staging in this pass kept its link state
    // since the pass began.
    const bool was = seen ? reach_was[r] != 0 : now;
    link_visit(r, was, now, stamp);
    reach_seen[r] = reach_serial;
    reach_was[r] = now;
  }
  for (uint32_t r : reach_visit) reach_sink->queued[r] = 0;
  if (reach_check) {
    for (std::size_t r = 0; r < rules.size(); ++r) {
      const bool now = all_linked(r);
      const bool visited = std::binary_search(reach_visit.begin(), reach_visit.end(), static_cast<uint32_t>(r));
      if (!visited) {
        const RuleNet& net = rule_nets[r];
        if (reach_check_before[r] != now || (now && !net.flagged_for_eval() && rule_dirty(r))) {
          std::fprintf(stderr,
                       "VARLO_LINK_CHECK: rule %zu missed by the targeted pass (was %d now %d dirty %d; flags d%d p%d "
                       "a%d e%d; seen %d)\n",
                       r, int(reach_check_before[r]), int(now), int(rule_dirty(r)), int(net.dirty),
                       int(net.pending_eval), int(net.attention), int(net.eager_mark),
                       int(reach_seen[r] == reach_serial));
          std::abort();
        }
      }
      reach_check_before[r] = now;
    }
  }
  reach_visit.clear();
}

const std::vector<uint32_t>& MatchNetwork::watch_rules() {
  if (watch_build_ != build_serial || watch_rules_.size() > rules.size()) {
    watch_rules_.clear();
    for (uint32_t r = 0; r < rules.size(); ++r)
      for (const CompiledPattern& p : rules[r].patterns)
        if (p.kind == CeKind::Not || p.kind == CeKind::Exists) {
          watch_rules_.push_back(r);
          break;
        }
    watch_build_ = build_serial;
  }
  return watch_rules_;
}

const std::vector<uint32_t>* MatchNetwork::live_s0_rules() {
  // Once the rules are indexed only the one-pattern rules have stage-0
  // lists, and `s0_cands` holds every one of those that may hold entries.
  if (!link_fast_ready()) return nullptr;
  refresh_s0_cands();
  return &s0_cands;
}

StageSnapshot::NodeCounts MatchNetwork::node_counts(const SharedNode& t) {
  StageSnapshot::NodeCounts c;
  c.c[0] = t.first_left.ins.live_count();
  c.c[1] = t.node.staged_left.ins.live_count();
  c.c[2] = t.node.staged_right.ins.live_count();
  c.c[3] = t.first_left.del.live_count();
  c.c[4] = t.node.staged_left.del.live_count();
  c.c[5] = t.node.staged_right.del.live_count();
  c.c[6] = t.first_left.upd.live_count();
  c.c[7] = t.node.staged_left.upd.live_count();
  c.c[8] = t.node.staged_right.upd.live_count();
  return c;
}

namespace {

// Live entries in all, and updates per window.
uint64_t s0_counts(const S0Stage& s0, std::vector<uint64_t>& ups) {
  uint64_t total = 0;
  const auto& es = s0.entries();
  s0.for_each_window([&](std::size_t b, std::size_t e) {
    uint64_t u = 0;
    for (std::size_t i = b; i < e; ++i) {
      if (!es[i].live) continue;
      ++total;
      if (es[i].op == S0Stage::Op::Upd) ++u;
    }
    ups.push_back(u);
  });
  return total;
}

}  // namespace

StageSnapshot MatchNetwork::stage_snapshot(const std::vector<uint8_t>& rule_flags) {
  StageSnapshot s;
  s.node_total = nodes.size();
  s.rule_total = rules.size();
  // A record still open is that of a change whose flush never came (it
  // failed): it is dropped.
  if (rec_seen_.size() != nodes.size()) rec_seen_.assign(nodes.size(), 0);
  ++rec_serial_;
  rec_nodes_.clear();
  rec_counts_.clear();
  rec_on_ = true;
  auto take_s0 = [&](uint32_t r) {
    const RuleNet& net = rule_nets[r];
    if (net.s0.empty()) return;
    std::vector<uint64_t> ups;
    const uint64_t total = s0_counts(net.s0, ups);
    s.s0_rules.push_back(r);
    s.window_totals.push_back(total);
    s.window_updates.push_back(std::move(ups));
  };
  if (const std::vector<uint32_t>* cands = live_s0_rules()) {
    std::vector<uint32_t> rs = *cands;
    std::sort(rs.begin(), rs.end());
    for (uint32_t r : rs) take_s0(r);
  } else {
    for (uint32_t r = 0; r < rule_nets.size(); ++r) take_s0(r);
  }
  for (uint32_t r : watch_rules()) {
    if (r >= rule_flags.size() || rule_flags[r] != 1) continue;
    s.flagged.push_back(r);
    s.flagged_linked.push_back(all_linked(r) ? 1 : 0);
  }
  if (link_check_wanted()) {
    s.full = std::make_unique<StageSnapshot::Full>();
    for (const SharedNode& t : nodes) s.full->nodes.push_back(node_counts(t));
    for (const RuleNet& net : rule_nets) {
      std::vector<uint64_t> ups;
      s.full->window_totals.push_back(s0_counts(net.s0, ups));
    }
    s.full->linked = linked_flags(0, rules.size());
    s.full->rule_flags = rule_flags;
  }
  return s;
}

void MatchNetwork::record_type(TypeId t) {
  if (rec_build_ != build_serial || rec_type_nodes_.size() != std::max(nodes_by_type.size(), sites_by_type.size())) {
    rec_type_nodes_.assign(std::max(nodes_by_type.size(), sites_by_type.size()), {});
    for (std::size_t ty = 0; ty < rec_type_nodes_.size(); ++ty) {
      std::vector<uint32_t>& into = rec_type_nodes_[ty];
      if (ty < nodes_by_type.size()) into = nodes_by_type[ty];
      if (ty < sites_by_type.size())
        for (uint32_t si : sites_by_type[ty])
          for (std::size_t n : alpha_sites[si].node_subs) into.push_back(static_cast<uint32_t>(n));
      std::sort(into.begin(), into.end());
      into.erase(std::unique(into.begin(), into.end()), into.end());
    }
    rec_build_ = build_serial;
  }
  if (t.v >= rec_type_nodes_.size()) return;
  for (uint32_t n : rec_type_nodes_[t.v]) record_node(n);
}

void MatchNetwork::record_eval(std::size_t r) {
  for (std::size_t n : rule_nets.at(r).node_at) {
    record_node(n);
    for (const Subscriber& s : nodes[n].subscribers)
      if (s.tag != Subscriber::Tag::Terminal && s.index < nodes.size()) record_node(s.index);
  }
}

void MatchNetwork::record_acc_nodes() {
  for (const std::vector<uint32_t>& ns : acc_nodes_by_type)
    for (uint32_t n : ns) record_node(n);
}

void MatchNetwork::end_record(std::vector<uint32_t>& busy, std::vector<StageSnapshot::NodeCounts>& counts) {
  rec_on_ = false;
  std::vector<uint32_t> order(rec_nodes_.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return rec_nodes_[a] < rec_nodes_[b]; });
  busy.clear();
  counts.clear();
  busy.reserve(order.size());
  counts.reserve(order.size());
  for (uint32_t i : order) {
    busy.push_back(rec_nodes_[i]);
    counts.push_back(rec_counts_[i]);
  }
}

[[gnu::hot]]
void MatchNetwork::close_s0_windows() {
  if (link_fast_ready()) {
    // A list without live entries has nothing to close: only the one-pattern
    // rules that may hold staged work are visited (a rule of more patterns
    // has no stage-0 list: its first pattern feeds its nodes).
    refresh_s0_cands();
    for (uint32_t r : s0_cands) rule_nets[r].s0_close_window();
    return;
  }
  for (RuleNet& net : rule_nets) net.s0_close_window();
}

// A single-pattern positive rule whose constrained fields the change does
// not touch is marked for evaluation all the same. Such a rule reads the
// alpha site of its only pattern, so the sites of the fact's type list
// every candidate (listed per type with the pass's index).
void MatchNetwork::mark_unread_one_pattern_rules(TypeId t, uint64_t changed, uint64_t arrival) {
  static const std::vector<uint32_t> kNone;
  const std::vector<uint32_t>& sites = t.v < sites_by_type.size() ? sites_by_type[t.v] : kNone;
  auto mark = [&](std::size_t r) {
    RuleNet& net = rule_nets[r];
    net.attention = true;
    net.dirty = true;
    net.pending_eval = true;
  };
  if (reach_index()) {
    if (t.v + 1 < reach_one_start.size())
      for (uint32_t i = reach_one_start[t.v]; i < reach_one_start[t.v + 1]; ++i)
        if ((changed & reach_one[i].second) == 0) mark(reach_one[i].first);
    return;
  }
  for (uint32_t si : sites) {
    for (RuleIdx r : alpha_sites[si].net_subs) {
      if (auto used = one_rule_fields(r, t); used && (changed & *used) == 0) mark(r);
    }
  }
}

}  // namespace varlox::engine
