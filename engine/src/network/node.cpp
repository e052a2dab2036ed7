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
  auto& ids = list.ids;
  if (before) {
    auto it = std::find(ids.begin(), ids.end(), *before);
    if (it != ids.end()) {
      ids.insert(it, idx);
      return;
    }
  }
  ids.push_back(idx);
}

void move_to_end(ChildList& list, ChildIdx idx) {
  auto& ids = list.ids;
  auto it = std::find(ids.begin(), ids.end(), idx);
  if (it == ids.end()) return;
  ids.erase(it);
  ids.push_back(idx);
}

}  // namespace

// A list no longer holds child i: once no list holds a dead child, its index
// is freed (and its tuple released).
void Node::release_child(ChildIdx i) {
  Child& c = children[i];
  check(c.refs > 0, "child list count out of step");
  if (--c.refs != 0) return;
  c = Child{};
  c.dead = true;
  pending_free.push_back(i);
}

// Drops the dead children from a list: all of them once every child in it is
// dead, otherwise once it holds more than 7 indexes and more than half of
// them are dead. Returns true when the list is left empty.
bool Node::compact_list(ChildList& list) {
  if (list.dead < list.ids.size() && (list.ids.size() <= 7 || list.dead * 2 <= list.ids.size())) return false;
  std::size_t w = 0;
  for (std::size_t r = 0; r < list.ids.size(); ++r) {
    ChildIdx i = list.ids[r];
    if (children[i].dead)
      release_child(i);
    else
      list.ids[w++] = i;
  }
  list.ids.resize(w);
  list.dead = 0;
  return w == 0;
}

ChildIdx Node::new_child_slot(Child c) {
  if (!free_children.empty()) {
    ChildIdx idx = free_children.back();
    free_children.pop_back();
    children[idx] = std::move(c);
    return idx;
  }
  ChildIdx idx = to_child_idx(children.size());
  children.push_back(std::move(c));
  return idx;
}

std::size_t Node::live_children() const {
  std::size_t n = 0;
  for (const Child& c : children) n += c.dead ? 0 : 1;
  return n;
}

Tuple Node::create_child(const Tuple& left, FactId right, std::optional<ChildIdx> before_left,
                         std::optional<ChildIdx> before_right) {
  Tuple t = left;
  t.push_back(right);
  // `left` may refer into `children`, which the new slot can move: the left
  // list is found through the stored child.
  ChildIdx idx = new_child_slot(Child{t, right, false, 2});
  std::span<const FactId> lv = children[idx].left_view();
  auto it = children_by_left.find(lv);
  if (it == children_by_left.end()) it = children_by_left.try_emplace(Tuple(lv.begin(), lv.end())).first;
  insert_before(it->second, idx, before_left);
  insert_before(children_by_right[right], idx, before_right);
  return t;
}

Tuple Node::create_ce_child(const Tuple& tuple) {
  ChildIdx idx = new_child_slot(Child{tuple, std::nullopt, false, 1});
  const Tuple& t = children[idx].tuple;  // `tuple` may refer into `children`
  children_by_left[t].ids.push_back(idx);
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
  if (children[i].dead) return children[i].tuple;
  children[i].dead = true;
  Tuple out = children[i].tuple;
  std::optional<FactId> right = children[i].right;
  // Compaction may free the child (and reset its slot): everything needed
  // from it is read first.
  if (auto it = children_by_left.find(children[i].left_view()); it != children_by_left.end()) {
    ++it->second.dead;
    if (compact_list(it->second)) children_by_left.erase(it);
  }
  if (right) {
    // Emptied right lists stay (as empty lists) for the closing trace.
    if (auto it = children_by_right.find(*right); it != children_by_right.end()) {
      ++it->second.dead;
      compact_list(it->second);
    }
  }
  return out;
}

void Node::re_add_left(std::size_t i) {
  const Child& c = child(i);
  if (auto it = children_by_left.find(c.left_view()); it != children_by_left.end())
    move_to_end(it->second, to_child_idx(i));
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
  node.recycle_children();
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
