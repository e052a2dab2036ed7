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

Node Node::make(uint8_t index_op, Kind kind, bool has_temporal) {
  Node n;
  n.index_op = index_op;
  n.kind = kind;
  n.has_temporal = has_temporal;
  return n;
}

void Node::link_before(ChildList& list, ChildIdx i, std::optional<ChildIdx> before) {
  const bool r = list.right_side;
  auto prev = [&](ChildIdx c) -> ChildIdx& { return r ? children[c].rprev : children[c].lprev; };
  auto next = [&](ChildIdx c) -> ChildIdx& { return r ? children[c].rnext : children[c].lnext; };
  // `before` counts only when it is a live member of this list.
  ChildIdx b = kNoChild;
  if (before && *before < children.size() && *before != i && !children[*before].dead) {
    const Child& bc = children[*before];
    const Child& ic = children[i];
    bool member = r ? bc.right == ic.right : (!bc.right) == (!ic.right) && bc.left_id == ic.left_id;
    if (member) b = *before;
  }
  ++list.count;
  if (b == kNoChild) {
    prev(i) = list.tail;
    next(i) = kNoChild;
    if (list.tail != kNoChild)
      next(list.tail) = i;
    else
      list.head = i;
    list.tail = i;
    return;
  }
  ChildIdx p = prev(b);
  prev(i) = p;
  next(i) = b;
  prev(b) = i;
  if (p != kNoChild)
    next(p) = i;
  else
    list.head = i;
}

void Node::unlink_child(ChildList& list, ChildIdx i) {
  const bool r = list.right_side;
  ChildIdx& p = r ? children[i].rprev : children[i].lprev;
  ChildIdx& n = r ? children[i].rnext : children[i].lnext;
  if (p != kNoChild)
    (r ? children[p].rnext : children[p].lnext) = n;
  else
    list.head = n;
  if (n != kNoChild)
    (r ? children[n].rprev : children[n].lprev) = p;
  else
    list.tail = p;
  p = n = kNoChild;
  check(list.count > 0, "child list count out of step");
  --list.count;
}

ChildIds Node::list_ids(const ChildList* list) const {
  ChildIds out;
  if (!list) return out;
  out.reserve(list->count);
  for_each_in(*list, [&](ChildIdx i) { out.push_back(i); });
  return out;
}

ChildIdx Node::new_child_slot(Child c) {
  const ChildIdx idx = take_child_slot();
  children[idx] = std::move(c);
  return idx;
}

[[gnu::hot]]
void Node::recycle_children() {
  // The freed slots give back their tuples' memory now.
  for (ChildIdx i : pending_free) {
    children[i] = Child{};
    children[i].dead = true;
  }
  free_children.insert(free_children.end(), pending_free.begin(), pending_free.end());
  pending_free.clear();
}

std::size_t Node::live_children() const {
  std::size_t n = 0;
  for (const Child& c : children) n += c.dead ? 0 : 1;
  return n;
}

Tuple Node::create_child(const Tuple& left, FactId right, std::optional<ChildIdx> before_left,
                         std::optional<ChildIdx> before_right, bool* unique) {
  return create_child_of(left_tab.intern(left), right, before_left, before_right, unique);
}

[[gnu::hot]]
Tuple Node::create_child_of(LeftId left, FactId right, std::optional<ChildIdx> before_left,
                            std::optional<ChildIdx> before_right, bool* unique) {
  // Built in its slot: a copy of the left tuple, which carries its hash, so
  // the child's hash is one step from it.
  const ChildIdx idx = take_child_slot();
  const LeftTable::Entry le = left_tab.entry(left);
  {
    Child& c = children[idx];
    c.tuple = le.tuple;
    c.tuple.push_back(right);
    c.right = right;
    c.dead = false;
    c.left_id = left;
  }
  ChildList& r = right_list_of(right);
  ChildList& l = le.info.list;
  if (unique) {
    // A twin is a live child in both lists, so an empty one settles it. The
    // left list is searched when it is short: a batch makes a left tuple's
    // children one after another, so they are still in cache, while a right
    // fact's children lie far apart. The right list is searched when only it
    // is short; when both are long the answer is "not known".
    *unique = true;
    if (l.count == 0 || r.count == 0) {
      // No twin: it would be in both.
    } else if (l.count <= 16) {
      for (ChildIdx c = l.head; c != kNoChild; c = children[c].lnext)
        if (children[c].right == right) {
          *unique = false;
          break;
        }
    } else if (r.count <= 16) {
      for (ChildIdx c = r.head; c != kNoChild; c = children[c].rnext)
        if (children[c].left_id == left) {
          *unique = false;
          break;
        }
    } else {
      *unique = false;
    }
  }
  if (before_left)
    link_before(l, idx, before_left);
  else
    link_back_on<false>(l, idx);
  if (before_right)
    link_before(r, idx, before_right);
  else
    link_back_on<true>(r, idx);
  return children[idx].tuple;
}

const ChildList* Node::left_list(std::span<const FactId> left) const {
  auto id = left_tab.find(left);
  return id ? &left_tab.info(*id).list : nullptr;
}

[[gnu::hot]]
Tuple Node::create_ce_child(const Tuple& tuple, bool* unique) {
  LeftId id = left_tab.intern(tuple);  // `tuple` may refer into `children`
  const LeftTable::Entry le = left_tab.entry(id);
  ChildList& l = le.info.list;
  if (unique) *unique = l.count == 0;
  const ChildIdx idx = take_child_slot();
  Child& c = children[idx];
  c.tuple = le.tuple;
  c.right.reset();
  c.dead = false;
  c.left_id = id;
  c.rprev = c.rnext = kNoChild;
  link_back_on<false>(l, idx);
  return c.tuple;
}

[[gnu::hot]]
std::optional<ChildIdx> Node::ce_child_of(const Tuple& tuple) const {
  const ChildList* l = left_list(tuple);
  if (!l || l->head == kNoChild) return std::nullopt;
  return l->head;
}

[[gnu::hot]]
Tuple Node::kill_child(std::size_t i) {
  check(i < children.size(), "child index out of range");
  Child& c = children[i];
  if (c.dead) return c.tuple;
  c.dead = true;
  auto idx = static_cast<ChildIdx>(i);
  unlink_child(left_tab.info(c.left_id).list, idx);
  left_tab.release_if_idle(c.left_id);
  if (c.right) {
    // An emptied right list stays (for the closing trace).
    auto rit = children_by_right.find(*c.right);
    check(rit != children_by_right.end(), "child list out of step");
    unlink_child(rit->second, idx);
  }
  pending_free.push_back(idx);
  return c.tuple;
}

void Node::re_add_left(std::size_t i) {
  const Child& c = child(i);
  if (c.dead) return;
  ChildList& l = left_tab.info(c.left_id).list;
  auto idx = static_cast<ChildIdx>(i);
  unlink_child(l, idx);
  link_before(l, idx, std::nullopt);
}

void Node::re_add_right(std::size_t i) {
  const Child& c = child(i);
  if (c.dead || !c.right) return;
  auto it = children_by_right.find(*c.right);
  if (it == children_by_right.end()) return;
  auto idx = static_cast<ChildIdx>(i);
  unlink_child(it->second, idx);
  link_before(it->second, idx, std::nullopt);
}

const Key* Node::left_key(const Tuple& t) const {
  const LeftEntry* e = lefts.find(t);
  return e ? &e->key : nullptr;
}

const Key* Node::right_key(FactId f) const {
  const RightEntry* e = rights.find(f);
  return e ? &e->key : nullptr;
}

[[gnu::hot]]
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
  rights.move_first_to_back(f, [&] { return std::move(key); });
  auto it = children_by_right.find(f);
  if (it == children_by_right.end()) return;
  for (ChildIdx c : list_ids(&it->second))
    if (!child(c).dead) re_add_left(c);
}

// A change that misses every field the node's pattern reads leaves the
// entry's cached key as it is (the key is read from some of those fields)
// and moves the entry to the end of memory order, its children to the end
// of their left lists, as re_add_right_fact does. An equality-indexed join
// without temporal tests pairs a right entry only with left tuples of an
// equal key (every key exact: equal values of one kind), whether through
// the value index or a scan that skips the other keys, so nothing reads
// where an entry stands beside entries of other keys. An entry alone with
// its key is therefore left where it stands: the order among the entries of
// its key is the same either way, and each of its children is the only
// live child of its left tuple here (a left tuple pairs with the entries
// of its key alone), so moving it within its left list changes nothing.
void Node::re_add_right_fact_unread(FactId f) {
  if (kind == Kind::Join && !has_temporal && index_op == kIndexEqKey && rights.alone_by_value(f)) return;
  rights.move_first_to_back(f, [] { return Key(); }, true, nullptr, [](const Key&) { return true; });
  auto it = children_by_right.find(f);
  if (it == children_by_right.end()) return;
  for (ChildIdx c : list_ids(&it->second))
    if (!child(c).dead) re_add_left(c);
}

uint64_t Node::left_seq(const Tuple& t) const {
  auto id = left_tab.find(t);
  return id ? left_tab.info(*id).seq : 0;
}

void Node::refresh_left_seq(const Tuple& t) { left_tab.info(left_tab.intern(t)).seq = next_left_seq++; }

LeftId Node::ensure_left_seq(const Tuple& t) {
  LeftId id = left_tab.intern(t);
  uint64_t& s = left_tab.info(id).seq;
  if (s == 0) s = next_left_seq++;
  return id;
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

// `prev` is usually empty (downstream consumed it): its lists are then not
// looked up, which would hash the child for nothing.
void Out::child_del(const Tuple& child, Pos pos) {
  if (!prev.ins.empty() && prev.ins.remove_first_by_key(child)) {
    trg.cancelled.push_back(StagedEntry<Tuple>{child, pos, Phase::Main});
    return;
  }
  if (!prev.upd.empty()) prev.upd.remove_first_by_key(child);
  trg.add_del(child, pos);
}

void Out::child_upd(const Tuple& child, Pos pos, Phase phase) {
  if (!prev.ins.empty() && prev.ins.remove_first_by_key(child)) {
    trg.upd_as_ins.push_back(child);
    trg.add_insert(child, pos, phase);
    return;
  }
  if (!prev.upd.empty()) prev.upd.remove_first_by_key(child);
  trg.add_update(child, pos, phase);
}

FactList::LiveRange sr_ins_iter(const FactStaged& staged_right) {
  return staged_right.ins.live_range(env::jsr_tail());
}

void do_node(const JoinEnv& env, std::size_t node_idx, Node& node, TupleStaged&& staged_left,
             FactStaged&& staged_right, Out out) {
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
