// Node primitives: children, memory edits, left sequence numbers, epochs and
// the dispatch of `do_node`.
#include "network/node.h"

#include <algorithm>

#include "store/env.h"
#include "store/fault.h"

namespace varlox::network {

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Join: return "Join";
    case Kind::Not: return "Not";
    case Kind::Exists: return "Exists";
    case Kind::Acc: return "Acc";
    case Kind::Query: return "Query";
    case Kind::SubnetNot: return "SubnetNot";
    case Kind::SubnetExists: return "SubnetExists";
  }
  return "?";
}

Node Node::new_ex(uint8_t index_op, Kind kind, bool has_temporal) {
  Node n;
  n.index_op = index_op;
  n.kind = kind;
  n.has_temporal = has_temporal;
  return n;
}

namespace {

ChildIdx to_child_idx(std::size_t i) {
  check(i < 0xFFFFFFFFull, "child index out of range");
  return static_cast<ChildIdx>(i);
}

void insert_before(ChildList& list, ChildIdx idx, std::optional<ChildIdx> before) {
  if (before) {
    auto it = std::find(list.begin(), list.end(), *before);
    if (it != list.end()) {
      list.insert(it, idx);
      return;
    }
  }
  list.push_back(idx);
}

void move_to_end(ChildList& list, ChildIdx idx) {
  auto it = std::find(list.begin(), list.end(), idx);
  if (it == list.end()) return;
  list.erase(it);
  list.push_back(idx);
}

// Drops the dead children from a list once it holds more than 7 indexes and
// more than half of them are dead.
void compact(ChildList& list, const std::vector<Child>& children) {
  if (list.size() <= 7) return;
  std::size_t dead = 0;
  for (ChildIdx i : list) dead += children[i].dead ? 1 : 0;
  if (dead * 2 <= list.size()) return;
  list.erase(std::remove_if(list.begin(), list.end(), [&](ChildIdx i) { return children[i].dead; }), list.end());
}

}  // namespace

Tuple Node::create_child(const Tuple& left, FactId right, std::optional<ChildIdx> before_left,
                         std::optional<ChildIdx> before_right) {
  Tuple t = left;
  t.push_back(right);
  ChildIdx idx = to_child_idx(children.size());
  // The child is built before the push and read back after it: `left` may
  // refer into `children`, which the push can move.
  children.push_back(Child{t, left, right, false});
  child_by_tuple.insert_or_assign(t, idx);
  insert_before(children_by_left[children.back().left], idx, before_left);
  insert_before(children_by_right[right], idx, before_right);
  return t;
}

Tuple Node::create_ce_child(const Tuple& tuple) {
  ChildIdx idx = to_child_idx(children.size());
  children.push_back(Child{tuple, tuple, std::nullopt, false});
  const Tuple& t = children.back().tuple;  // `tuple` may refer into `children`
  child_by_tuple.insert_or_assign(t, idx);
  children_by_left[t].push_back(idx);
  return t;
}

std::optional<ChildIdx> Node::ce_child_of(const Tuple& tuple) const {
  auto it = children_by_left.find(tuple);
  if (it == children_by_left.end()) return std::nullopt;
  for (ChildIdx i : it->second)
    if (!child(i).dead) return i;
  return std::nullopt;
}

Tuple Node::kill_child(std::size_t i) {
  check(i < children.size(), "child index out of range");
  Child& c = children[i];
  c.dead = true;
  child_by_tuple.erase(c.tuple);
  // A list is compacted once more than half of it is dead (as counted by the
  // kills since its last compaction).
  if (auto it = children_by_left.find(c.left); it != children_by_left.end()) {
    uint32_t& d = dead_in_left_list[c.left];
    if (++d * 2 > it->second.size()) {
      compact(it->second, children);
      d = 0;
    }
  }
  if (c.right) {
    if (auto it = children_by_right.find(*c.right); it != children_by_right.end()) {
      uint32_t& d = dead_in_right_list[*c.right];
      if (++d * 2 > it->second.size()) {
        compact(it->second, children);
        d = 0;
      }
    }
  }
  return c.tuple;
}

void Node::re_add_left(std::size_t i) {
  const Child& c = child(i);
  if (auto it = children_by_left.find(c.left); it != children_by_left.end()) move_to_end(it->second, to_child_idx(i));
}

void Node::re_add_right(std::size_t i) {
  const Child& c = child(i);
  if (!c.right) return;
  if (auto it = children_by_right.find(*c.right); it != children_by_right.end())
    move_to_end(it->second, to_child_idx(i));
}

const Key* Node::left_key(const Tuple& t) const {
  const LeftEntry* e = lefts.find(t);
  return e ? &e->key : nullptr;
}

const Key* Node::right_key(FactId f) const {
  const RightEntry* e = rights.find(f);
  return e ? &e->key : nullptr;
}

void Node::remove_left(const Tuple& t) { lefts.take_first(t); }

void Node::remove_right(FactId f) { rights.take_first(f); }

void Node::re_add_left_tuple(const Tuple& t, Key key) {
  remove_left(t);
  lefts.push_back(LeftEntry{t, std::move(key)});
}

void Node::re_add_right_tuple(FactId f, Key key) {
  remove_right(f);
  rights.push_back(RightEntry{f, std::move(key)});
}

void Node::re_add_right_fact(FactId f, Key key) {
  if (rights.take_first(f)) rights.push_back(RightEntry{f, std::move(key)});
  auto it = children_by_right.find(f);
  if (it == children_by_right.end()) return;
  ChildList copy = it->second;
  for (ChildIdx c : copy)
    if (!child(c).dead) re_add_left(c);
}

uint64_t Node::left_seq(const Tuple& t) const {
  auto it = left_seqs.find(t);
  return it == left_seqs.end() ? 0 : it->second;
}

void Node::refresh_left_seq(const Tuple& t) { left_seqs[t] = next_left_seq++; }

void Node::ensure_left_seq(const Tuple& t) {
  if (left_seqs.try_emplace(t, next_left_seq).second) ++next_left_seq;
}

void Node::epoch_reset(uint64_t e) {
  epoch_rights.clear();
  epoch_rights.reserve(rights.size());
  for (const auto& r : rights) epoch_rights.push_back(r.fact);
  right_log.clear();
  epoch_touched.clear();
  epoch = e;
}

std::optional<std::vector<FactId>> Node::scan_rights_view(FactId fact) const {
  if (epoch_touched.find(fact) == epoch_touched.end()) return std::nullopt;
  boost::unordered_flat_set<FactId, FactHash> live;
  for (const auto& r : rights) live.insert(r.fact);
  std::vector<FactId> view = epoch_rights;
  for (const auto& [g, op] : right_log) {
    if (op == 1 && g == fact) continue;
    auto it = std::find(view.begin(), view.end(), g);
    if (it == view.end()) continue;
    view.erase(it);
    view.push_back(g);
  }
  std::erase_if(view, [&](FactId f) { return live.find(f) == live.end(); });
  boost::unordered_flat_set<FactId, FactHash> in_view(view.begin(), view.end());
  for (const auto& r : rights)
    if (in_view.insert(r.fact).second) view.push_back(r.fact);
  return view;
}

// ---- output sink ----

void Out::child_del(const Tuple& child, Pos pos) {
  if (prev.ins.remove_first_by_key(child)) {
    trg.cancelled.push_back(StagedEntry<Tuple>{child, pos, 0});
    return;
  }
  prev.upd.remove_first_by_key(child);
  trg.add_del(child, pos);
}

void Out::child_upd(const Tuple& child, Pos pos, uint8_t phase) {
  if (prev.ins.remove_first_by_key(child)) {
    trg.upd_as_ins.push_back(child);
    trg.add_ins_ph(child, pos, phase);
    return;
  }
  prev.upd.remove_first_by_key(child);
  trg.add_upd_ph(child, pos, phase);
}

std::vector<const StagedEntry<FactId>*> sr_ins_iter(const FactStaged& staged_right) {
  auto v = staged_right.ins.live();
  auto jsr = env::get("VARLO_JSR");
  if (jsr && *jsr == "tail") std::reverse(v.begin(), v.end());
  return v;
}

void do_node(const JoinEnv& env, std::size_t node_idx, Node& node, TupleStaged staged_left, FactStaged staged_right,
             Out out) {
  switch (node.kind) {
    case Kind::Join:
      return do_join_node(env, node_idx, node, std::move(staged_left), std::move(staged_right), out);
    case Kind::Not:
    case Kind::Exists:
      return do_existential_node(env, node_idx, node, std::move(staged_left), std::move(staged_right), out);
    case Kind::Acc: fault("internal error: entered unreachable code: accumulate nodes evaluate engine-side");
    case Kind::Query:
      fault("internal error: entered unreachable code: ?query CE nodes evaluate engine-side (D-056)");
    case Kind::SubnetNot:
    case Kind::SubnetExists:
      fault("internal error: entered unreachable code: subnetwork CE nodes evaluate engine-side (D-089)");
  }
  fault("node kind out of range");
}

}  // namespace varlox::network
