// Moving a node's own pending inputs into its memories directly: the eager
// flush's unindexed full join, the plain drains, and the merge of a shared
// peer segment's output into the node's pending left input.
#include <algorithm>

#include "network/node.h"
#include "store/fault.h"

namespace varlox::network {

void Node::flush_ins_delta(const JoinEnv& env, std::size_t idx, std::vector<StagedEntry<Tuple>> lefts_in,
                           TupleStaged& trg) {
  std::vector<StagedEntry<FactId>> rins = staged_right.ins.drain();
  boost::unordered_flat_set<FactId, FactHash> new_rights;
  for (const auto& e : rins) new_rights.insert(e.key);
  // Right phase: oldest first, every new fact meets every left tuple.
  for (auto it = rins.rbegin(); it != rins.rend(); ++it) {
    FactId f = it->key;
    rights.push_back(RightEntry{f, env.key_of_right(idx, f)});
    const Key& rkey = rights.raw(rights.raw_size() - 1).key;
    std::vector<Tuple> cands;
    for (const auto& le : lefts)
      if (keys_pair(le.key, rkey)) cands.push_back(le.tuple);
    auto same_fact = [&](const Tuple& t) {
      return t.size() == 1 && t[0] == f && keys_pair(env.key_of_left(idx, t), rkey);
    };
    for (const auto& e : lefts_in)
      if (same_fact(e.key)) cands.push_back(e.key);
    staged_left.ins.for_each([&](const StagedEntry<Tuple>& e) {
      if (same_fact(e.key)) cands.push_back(e.key);
    });
    for (const Tuple& t : cands) {
      if (env.holds_gone(t)) continue;
      if (env.allowed(idx, t, f)) trg.add_insert(create_child(t, f, std::nullopt, std::nullopt), it->pos, Phase::RightInsert);
    }
  }
  // Left phase: the given items, then the pending left inserts.
  std::vector<StagedEntry<Tuple>> items = std::move(lefts_in);
  for (auto& e : staged_left.ins.drain()) items.push_back(std::move(e));
  for (const auto& e : items) {
    const Tuple& t = e.key;
    ensure_left_seq(t);
    left_env_counter[t] = env.counter;
    Key key = env.key_of_left(idx, t);
    std::vector<FactId> snap;
    snap.reserve(rights.size());
    for (const auto& r : rights)
      if (keys_pair(key, r.key)) snap.push_back(r.fact);
    lefts.push_back(LeftEntry{t, std::move(key)});
    for (FactId f : snap) {
      if (env.gone(f)) continue;
      if (t.size() == 1 && t[0] == f && new_rights.contains(f)) continue;
      if (env.allowed(idx, t, f)) trg.add_insert(create_child(t, f, std::nullopt, std::nullopt), e.pos, Phase::Main);
    }
  }
}

// Files pending inserts into memory without evaluating them. That is sound
// only for an insert that changes nothing the node passes on: a right fact
// that pairs with (on a not node: blocks) a tuple in left memory, or a left
// tuple that pairs with a fact in right memory, would lose that pair for
// good, as the regular evaluation meets only what is still pending. So the
// right inserts are filed oldest first up to the first one that would make
// a change, and the left inserts likewise, only once every right insert is
// filed and never on a not node (a tuple in its left memory stands for an
// unblocked tuple whose child was made). The rest stays pending, in its
// order, for the regular evaluation.
void Node::self_drain_delta(const JoinEnv& env, std::size_t idx) {
  // Pending lists are newest first: entries are filed from the back, and
  // those before the first that may not be filed stay, in their order.
  auto rins = staged_right.ins.drain();
  std::size_t left_r = rins.size();
  for (; left_r > 0; --left_r) {
    const FactId f = rins[left_r - 1].key;
    bool changes = false;
    for (const LeftEntry& le : lefts)
      if (!env.holds_gone(le.tuple) && env.allowed(idx, le.tuple, f)) {
        changes = true;
        break;
      }
    if (changes) break;
    rights.push_back(RightEntry{f, env.key_of_right(idx, f)});
  }
  if (left_r > 0) {
    rins.erase(rins.begin() + static_cast<std::ptrdiff_t>(left_r), rins.end());
    staged_right.ins = FactList::from(std::move(rins));
    return;
  }
  if (kind == Kind::Not) return;
  auto lins = staged_left.ins.drain();
  std::size_t left_l = lins.size();
  for (; left_l > 0; --left_l) {
    const Tuple& t = lins[left_l - 1].key;
    bool changes = false;
    if (!env.holds_gone(t))
      for (const RightEntry& re : rights)
        if (!(env.gone(re.fact)) && env.allowed(idx, t, re.fact)) {
          changes = true;
          break;
        }
    if (changes) break;
    ensure_left_seq(t);
    Key k = env.key_of_left(idx, t);
    left_env_counter[t] = env.counter;
    lefts.push_back(LeftEntry{t, std::move(k)});
  }
  if (left_l > 0) {
    lins.erase(lins.begin() + static_cast<std::ptrdiff_t>(left_l), lins.end());
    staged_left.ins = TupleList::from(std::move(lins));
  }
}

void Node::drain_staged_rights_to_memory_if(const JoinEnv& env, std::size_t idx, std::optional<FactId> except,
                                            const std::function<bool(FactId)>& pred) {
  auto all = staged_right.ins.drain();
  std::vector<StagedEntry<FactId>> to_drain, to_keep;
  for (auto& e : all) {
    if ((!except || e.key != *except) && pred(e.key))
      to_drain.push_back(std::move(e));
    else
      to_keep.push_back(std::move(e));
  }
  for (auto it = to_drain.rbegin(); it != to_drain.rend(); ++it)
    rights.push_back(RightEntry{it->key, env.key_of_right(idx, it->key)});
  staged_right.ins = FactList::from(std::move(to_keep));
}

namespace {

// Removes the key's first entry by live index; the key is known pending, so
// a miss is a broken invariant.
StagedEntry<Tuple> take_first_live(TupleList& l, const Tuple& key) {
  std::optional<std::size_t> p = l.live_index_of(key);
  check(p.has_value(), "live index out of range");
  std::optional<StagedEntry<Tuple>> e = l.remove(*p);
  check(e.has_value(), "live index out of range");
  return std::move(*e);
}

void move_front(TupleList& l, const Tuple& key) { l.push_front(take_first_live(l, key)); }

}  // namespace

void Node::peer_merge_left(const TupleStaged& delta, std::span<const StagedEntry<Tuple>> held_del) {
  TupleStaged& P = staged_left;
  auto pending = [&](const TupleList& l, const Tuple& t) { return l.contains(t); };
  auto held = [&](const Tuple& t) {
    return std::any_of(held_del.begin(), held_del.end(), [&](const StagedEntry<Tuple>& e) { return e.key == t; });
  };
  auto as_update = [&](const StagedEntry<Tuple>& e) {
    if (pending(P.ins, e.key) || pending(P.upd, e.key) || pending(P.del, e.key)) return;
    P.touched.insert(e.key);
    P.upd.push_front(e);
  };
  delta.del.for_each([&](const StagedEntry<Tuple>& e) { P.add_del(e.key, e.pos); });
  for (const auto& e : delta.cancelled) P.add_del(e.key, e.pos);
  delta.upd.for_each(as_update);
  delta.ins.for_each([&](const StagedEntry<Tuple>& e) {
    bool listed = std::find(delta.upd_as_ins.begin(), delta.upd_as_ins.end(), e.key) != delta.upd_as_ins.end();
    if (listed) {
      if (peer_node && pending(P.ins, e.key)) {
        move_front(P.ins, e.key);
      } else {
        as_update(e);
      }
      return;
    }
    if (pending(P.ins, e.key)) {
      move_front(P.ins, e.key);
    } else if (pending(P.upd, e.key)) {
      take_first_live(P.upd, e.key);
      P.upd.push_front(e);
    } else if (pending(P.del, e.key) || held(e.key)) {
      // Deleted and inserted again before this node ran: the memory entry
      // still there goes with the pending delete, so the tuple must come
      // back as an insert (as the first subscriber gets it), or it would
      // leave this node for good. A delete the eager flush holds out of the
      // node is pending all the same: it comes back ahead of this insert.
      P.touched.insert(e.key);
      P.ins.push_front(e);
    } else if (auto old = lefts.take_first(e.key)) {
      lefts.push_back(std::move(*old));
    } else {
      P.touched.insert(e.key);
      P.ins.push_front(e);
    }
  });
}

}  // namespace varlox::network
