// Network construction: alpha sites, shared nodes and per-rule networks from
// the compiled rules and their node-sharing keys. Sharing is decided by exact
// text equality of first keys and of growing key prefixes ("||"-joined).
#include <unordered_map>
#include <unordered_set>

#include "propagate/network.h"
#include "store/fault.h"

namespace varlox::engine {

namespace {

// ORs bit (f & 63) into `mask` for every field reference of tuple position 0.
void p0_fields(const AExprC& e, uint64_t& mask) {
  switch (e.kind) {
    case AExprC::Kind::Lit: return;
    case AExprC::Kind::Field:
      // Fields 64 apart share a bit: fields 3 and 67 both set bit 3. The mask can therefore report
      // a field that isn't read, but it can't miss one that is.
      if (e.pos == 0) mask |= uint64_t{1} << (e.field & 63);
      return;
    case AExprC::Kind::Neg:
      if (e.lhs) p0_fields(*e.lhs, mask);
      return;
    case AExprC::Kind::Bin:
      if (e.lhs) p0_fields(*e.lhs, mask);
      if (e.rhs) p0_fields(*e.rhs, mask);
      return;
  }
}

// The order of the tests decides the result. A query or accumulate pattern keeps that kind even if
// it is also a group marker, and a marker is classified before its plain kind is looked at, so a
// Not marker becomes SubnetNot rather than Not.
network::Kind node_kind(const CompiledPattern& p) {
  if (p.qce) return network::Kind::Query;
  if (p.acc) return network::Kind::Acc;
  if (p.role.kind == SubRole::Kind::Marker)
    return p.kind == CeKind::Not ? network::Kind::SubnetNot : network::Kind::SubnetExists;
  switch (p.kind) {
    case CeKind::Positive: return network::Kind::Join;
    case CeKind::Not: return network::Kind::Not;
    case CeKind::Exists: return network::Kind::Exists;
  }
  return network::Kind::Join;
}

bool bare(const CompiledPattern& p) { return p.cmps.empty() && p.bound_mask == 0; }

// True when no test needs a value from another tuple position. A comparison with a field passes
// only if that field belongs to this pattern's own position, so a pattern without a position
// refuses field operands altogether. Kinds not listed, such as Arith, are refused by default.
bool alpha_only(const CompiledPattern& p) {
  if (p.bound_mask != 0) return false;
  for (const CompiledCmp& c : p.cmps) {
    const Test& t = c.test;
    switch (t.kind) {
      case Test::Kind::NullTest:
      case Test::Kind::False:
      case Test::Kind::Matches:
      case Test::Kind::Contains:
        break;
      case Test::Kind::Group:
        if (t.needs_left) return false;
        break;
      case Test::Kind::Cmp:
        if (t.operand.is_field() && (!p.pos || t.operand.pos != *p.pos)) return false;
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

// Expects empty site, node and rule lists, which clear() provides, and keys[r] belonging to
// rules[r]. Sites and nodes are made first because the masks and the per-type tables further down
// are derived from them.
void MatchNetwork::build(const std::vector<std::vector<std::string>>& keys, const EventClock& event_clock,
                         ShadowSet& shadows) {
  check(alpha_sites.empty() && nodes.empty() && rule_nets.empty(), "network lists not empty at build");
  check(keys.size() >= rules.size(), "fewer key sequences than rules");
  // One record per rule, and at most one alpha site: each array is made once.
  rule_nets.reserve(rules.size());
  alpha_sites.reserve(rules.size());
  // Both maps hold indexes rather than pointers, since growing the node vector can move its
  // elements.
  std::unordered_map<std::string, std::size_t> site_of_key;
  std::unordered_map<std::string, std::size_t> node_of_prefix;
  shadows.clear();

  // Action touches per type, for the shadow gates.
  std::unordered_set<TypeId> insert_touch, bound_touch;
  // Touches are gathered over all rules before a network is built, because an action in one rule
  // can rule out a shadow for another. Setter, Update and Delete name only a tuple position, so
  // the type comes from the pattern bound to that position.
  for (const CompiledRule& r : rules) {
    for (const CompiledAction& a : r.actions) {
      switch (a.kind) {
        case CompiledAction::Kind::Insert:
        case CompiledAction::Kind::InsertLogical:
          insert_touch.insert(a.type_id);
          break;
        case CompiledAction::Kind::Setter:
        case CompiledAction::Kind::Update:
        case CompiledAction::Kind::Delete:
          for (const CompiledPattern& p : r.patterns) {
            if (p.pos && *p.pos == a.pos) {
              bound_touch.insert(p.type_id);
              break;
            }
          }
          break;
        case CompiledAction::Kind::SetFocus:
          break;
      }
    }
  }
  std::unordered_set<TypeId> windowed;
  for (const CompiledRule& r : rules)
    for (const CompiledPattern& p : r.patterns)
      if (p.acc && (p.acc->window_ms || p.acc->window_len)) windowed.insert(p.type_id);

  for (std::size_t r = 0; r < rules.size(); ++r) {
    const CompiledRule& rule = rules[r];
    const auto& k = keys[r];
    check(!k.empty() && k.size() == rule.patterns.size(), "rule without node-sharing keys");
    RuleNet net;
    net.acts = ActQueue(!rule.salience.is_static);

    // emplace leaves an existing entry alone and returns it. For a new key the stored value is the
    // index the next push_back will fill: with two sites present, the new one gets 2.
    auto [sit, fresh_site] = site_of_key.emplace(k[0], alpha_sites.size());
    if (fresh_site) {
      AlphaSite s;
      s.rule = static_cast<RuleIdx>(r);
      s.pos = 0;
      alpha_sites.push_back(std::move(s));
    }
    const std::size_t a = sit->second;
    net.lia0 = a;

    if (rule.patterns.size() == 1) {
      // A rule with one pattern hangs directly off its site and has no nodes, so its node_at stays
      // empty.
      alpha_sites[a].net_subs.push_back(static_cast<RuleIdx>(r));
    } else {
      std::string prefix = k[0];
      std::optional<std::size_t> group_parent;  // none: the site
      bool in_group = false;
      std::optional<std::size_t> prev;
      for (std::size_t i = 1; i < rule.patterns.size(); ++i) {
        const CompiledPattern& p = rule.patterns[i];
        // Keys A, B, C give the prefixes "A||B" and "A||B||C". A second rule with keys A, B, D
        // shares the site and the first node, then gets its own node for D.
        prefix += "||";
        prefix += k[i];
        // Only the first member of a group records the node before it. That stays unset when the
        // group starts at pattern 1, and the marker is then fed from the alpha site.
        if (p.role.kind == SubRole::Kind::Member && !in_group) {
          group_parent = prev;
          in_group = true;
        }
        std::size_t idx;
        auto found = node_of_prefix.find(prefix);
        if (found != node_of_prefix.end()) {
          // A reused node was linked to its parents when it was created. Linking it again would
          // make them list it twice.
          idx = found->second;
        } else {
          idx = nodes.size();
          SharedNode t;
          t.node = network::Node::make(p.index_kind, node_kind(p), p.has_temporal());
          t.first_left.restore = true;
          // The creating rule and position stand for all sharers: later passes read the node's
          // pattern through them.
          t.rule = static_cast<RuleIdx>(r);
          t.pos = static_cast<uint32_t>(i);
          t.group_first_pos = p.role.kind == SubRole::Kind::Marker ? p.role.group_first_pos : 0;
          nodes.push_back(std::move(t));
          node_of_prefix.emplace(prefix, idx);
          // A marker has two inputs. With members at patterns 2 and 3 and the marker at 4, the
          // node of pattern 1 feeds it as NextNode and the node of pattern 3 as SubnetLink.
          if (p.role.kind == SubRole::Kind::Marker) {
            if (group_parent) {
              nodes[*group_parent].subscribers.push_back({Subscriber::Tag::NextNode, idx});
            } else {
              alpha_sites[a].node_subs.push_back(idx);
            }
            if (!prev) fault("group marker without a previous node");
            nodes[*prev].subscribers.push_back({Subscriber::Tag::SubnetLink, idx});
          } else if (prev) {
            nodes[*prev].subscribers.push_back({Subscriber::Tag::NextNode, idx});
          } else {
            alpha_sites[a].node_subs.push_back(idx);
          }
        }
        // This runs for reused markers too, so a following group records its own parent.
        if (p.role.kind == SubRole::Kind::Marker) in_group = false;
        // Pattern 0 has no node, so pattern i is found at node_at[i - 1].
        net.node_at.push_back(idx);
        prev = idx;
      }
      // With two or more patterns the loop ran at least once, so prev is set. The terminal is
      // added per rule, even when the last node is shared.
      nodes[*prev].subscribers.push_back({Subscriber::Tag::Terminal, r});
    }

    // Shadow evaluators for the fixed three-pattern shapes.
    if (rule.event_shadow || rule.not_shadow || rule.exists_shadow) {
      check(rule.patterns.size() >= 3, "shadow descriptor on a rule of fewer than three patterns");
      const CompiledPattern& p1 = rule.patterns[1];
      const CompiledPattern& p2 = rule.patterns[2];
      bool distinct = p1.type_id != p2.type_id || p1.entry_point != p2.entry_point;
      bool event2 = event_clock.declared(p2.type_id);
      // These conditions are common to all three shadows: patterns 1 and 2 must differ in type or
      // entry point, and pattern 2 must be a type not declared as an event and carry no
      // constraints.
      bool gate = distinct && !event2 && bare(p2);
      bool no_touch = !bound_touch.count(p1.type_id) && !bound_touch.count(p2.type_id);
      bool no_window = !windowed.count(p1.type_id) && !windowed.count(p2.type_id);
      // The event shadow also forbids inserts of pattern 1's type, which the other two allow.
      // Those instead require that neither type is used with a window.
      if (rule.event_shadow && gate && bare(p1) && no_touch && !insert_touch.count(p1.type_id) &&
          !insert_touch.count(p2.type_id)) {
        ShadowSet::Shadow s;
        if (rule.event_shadow_exists) s = EventExistsShadow{};
        else s = EventNotShadow{};
        shadows.add(r, *rule.event_shadow, std::move(s), p1.type_id, p1.entry_point, p2.type_id, p2.entry_point);
      }
      if (rule.not_shadow && gate && bare(p1) && no_touch && !insert_touch.count(p2.type_id) && no_window) {
        shadows.add(r, *rule.not_shadow, NotShadow{}, p1.type_id, p1.entry_point, p2.type_id, p2.entry_point);
      }
      // Here pattern 1 may have constraints, provided they can be decided without the rest of the
      // tuple.
      if (rule.exists_shadow && gate && alpha_only(p1) && no_touch && !insert_touch.count(p2.type_id) && no_window) {
        shadows.add(r, *rule.exists_shadow, ExistsShadow{}, p1.type_id, p1.entry_point, p2.type_id,
                    p2.entry_point);
      }
    }
    rule_nets.push_back(std::move(net));
  }

  // Collect masks: the left fields a collect node's result depends on.
  for (std::size_t r = 0; r < rules.size(); ++r) {
    const RuleNet& net = rule_nets[r];
    if (net.node_at.empty()) continue;
    SharedNode& n = nodes[net.node_at[0]];
    const CompiledPattern& np = rules[n.rule].patterns[n.pos];
    if (!np.acc || np.acc->func != AccFunc::Collect) continue;
    uint64_t m = 0;
    for (const CompiledCmp& c : rules[r].patterns[0].cmps) m |= uint64_t{1} << (c.field & 63);
    for (const CompiledCmp& c : rules[r].patterns[1].cmps) {
      const Test& t = c.test;
      if (t.kind == Test::Kind::Cmp && t.operand.is_field() && t.operand.pos == 0)
        m |= uint64_t{1} << (t.operand.field & 63);
      if (t.kind == Test::Kind::Arith) {
        p0_fields(t.lhs, m);
        p0_fields(t.rhs, m);
      }
    }
    // The mask is set even when m is 0, which keeps "depends on no left field" distinct from "no
    // mask".
    n.left_mask = n.left_mask ? (*n.left_mask | m) : m;
  }

  sites_by_type.assign(store.schemas.size(), {});
  nodes_by_type.assign(store.schemas.size(), {});
  for (std::size_t i = 0; i < alpha_sites.size(); ++i) {
    const AlphaSite& s = alpha_sites[i];
    TypeId t = rules[s.rule].patterns[s.pos].type_id;
    check(t.v < sites_by_type.size(), "pattern type out of range");
    sites_by_type[t.v].push_back(static_cast<uint32_t>(i));
  }
  temporal_nodes.clear();
  restore_nodes.clear();
  acc_nodes_by_type.assign(store.schemas.size(), {});
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const SharedNode& n = nodes[i];
    if (n.node.has_temporal) temporal_nodes.push_back(static_cast<uint32_t>(i));
    const CompiledPattern& p = rules[n.rule].patterns[n.pos];
    // Markers stay out of the per-type tables, but the temporal test above has already run, so a
    // temporal marker is still listed there.
    if (p.role.kind == SubRole::Kind::Marker) continue;
    check(p.type_id.v < nodes_by_type.size(), "pattern type out of range");
    nodes_by_type[p.type_id.v].push_back(static_cast<uint32_t>(i));
    if (p.acc) acc_nodes_by_type[p.type_id.v].push_back(static_cast<uint32_t>(i));
  }

  // Entries are pairs of rule and node, so an exists node shared by two rules appears twice.
  exists_watch.clear();
  for (std::size_t r = 0; r < rule_nets.size(); ++r)
    for (std::size_t n : rule_nets[r].node_at)
      if (nodes[n].node.kind == network::Kind::Exists && !nodes[n].node.has_temporal)
        exists_watch.push_back({static_cast<uint32_t>(r), static_cast<uint32_t>(n)});

  index_node_rules();
  build_alpha_index();
  reach_ready = false;
  ++build_serial;
}

// Empties the lists that build() requires to be empty. The per-type tables are left alone because
// build() reassigns them.
void MatchNetwork::clear() {
  alpha_sites.clear();
  nodes.clear();
  rule_nets.clear();
  flush_out_nodes.clear();
  temporal_nodes.clear();
  restore_nodes.clear();
  exists_watch.clear();
  node_rule_start.clear();
  node_rule_list.clear();
}

// Specs follow node order and carry the node index. Accumulate nodes without a window are
// included, with their window values copied as they stand.
std::vector<WindowSpec> MatchNetwork::window_specs() const {
  std::vector<WindowSpec> specs;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const SharedNode& t = nodes[i];
    if (t.node.kind != network::Kind::Acc) continue;
    const CompiledPattern& p = rules[t.rule].patterns[t.pos];
    if (!p.acc) continue;
    specs.push_back(WindowSpec{p.acc->window_ms, i, p.type_id, p.acc->window_len});
  }
  return specs;
}

}  // namespace varlox::engine
