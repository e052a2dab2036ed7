// Temporal update replay. A two-pattern temporal join cannot apply a batch
// phase by phase: which children exist, and in which order they go
// downstream, depends on the order in which facts and tuples arrived on the
// pseudo-clock. The staged inserts, updates and pending moves are turned into
// one list of operations, sorted by arrival stamp (ties keep creation
// order), and applied one by one; each operation's small delta is folded
// into the output in a fixed way. Late right inserts (Phase::RightInsert) come last.
#include <cstdio>
#include <string>
#include <variant>

#include "network/trace_text.h"
#include "network/node.h"
#include "store/env.h"
#include "store/fault.h"
#include "store/stable_sort.h"

namespace varlox::network {

namespace {

// The fact enters right memory and is paired with the left tuples already there; `pos` is passed
// on to the children staged.
struct RIns {
  FactId f;
  Pos pos;
};
// Stages updates for the fact's existing children; it makes no pairs and leaves right memory
// alone.
struct RUpd {
  FactId f;
  Pos pos;
};
// Mirror of RIns: the tuple enters left memory and meets the right facts already there.
struct LIns {
  Tuple t;
  Pos pos;
};
struct LUpd {
  Tuple t;
  Pos pos;
};
// Moves stage no output. They change memory and list order, which later operations then walk.
struct RMove {
  FactId f;
  bool flag;
  // Whether the move is newer than the node's epoch; only then is it written to `right_log`.
  bool after_epoch;
};
struct LMove {
  Tuple t;
};
using Op = std::variant<RIns, RUpd, LIns, LUpd, RMove, LMove>;

struct Rec {
  uint64_t stamp;
  // Index in `ops` before sorting, used to break ties between equal stamps.
  std::size_t created;
  Op op;
};

// Trace form of one operation, such as `RMove(<fact>,true)@12`; the flag printed is the one
// already masked by the epoch test.
std::string op_text(const Rec& r) {
  std::string at = "@" + std::to_string(r.stamp);
  return std::visit(
      [&](const auto& o) -> std::string {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, RIns>) return "RIns(" + dbg::fact(o.f) + ")" + at;
        if constexpr (std::is_same_v<O, RUpd>) return "RUpd(" + dbg::fact(o.f) + ")" + at;
        if constexpr (std::is_same_v<O, LIns>) return "LIns(" + dbg::tuple(o.t) + ")" + at;
        if constexpr (std::is_same_v<O, LUpd>) return "LUpd(" + dbg::tuple(o.t) + ")" + at;
        if constexpr (std::is_same_v<O, RMove>)
          return "RMove(" + dbg::fact(o.f) + "," + (o.flag ? "true" : "false") + ")" + at;
        if constexpr (std::is_same_v<O, LMove>) return "LMove(" + dbg::tuple(o.t) + ")" + at;
      },
      r.op);
}

// Folds one operation's delta into the output: inserts and updates go to the
// back unless already pending; a repeated update of an LUpd moves to the back.
void fold(TupleStaged& trg, TupleStaged& delta, bool is_lupd) {
  for (auto& k : delta.upd_as_ins) trg.upd_as_ins.push_back(std::move(k));
  for (auto& e : delta.ins.drain()) {
    // A child already pending in the output keeps its first place. A pending delete does not stop
    // the insert, whereas it does stop an update below.
    if (trg.ins.contains(e.key) || trg.upd.contains(e.key)) continue;
    trg.touched.insert(e.key);
    trg.ins.push_back(std::move(e));
  }
  for (auto& e : delta.upd.drain()) {
    if (trg.ins.contains(e.key) || trg.del.contains(e.key)) continue;
    if (trg.upd.contains(e.key)) {
      // Only a left update moves the pending entry: with updates A, B pending, a repeat of A gives
      // B, A for an LUpd and leaves A, B for an RUpd.
      if (!is_lupd) continue;
      auto p = trg.upd.live_index_of(e.key);
      check(p.has_value() && trg.upd.remove(*p).has_value(), "live index out of range");
    }
    // Must precede the push, which moves the entry and its key away.
    trg.touched.insert(e.key);
    trg.upd.push_back(std::move(e));
  }
}

}  // namespace

// Each operation sees the memories as the ones before it left them, so a new pair is made by
// whichever side arrives later. With a fact stamped 3 and a tuple stamped 5, RIns finds no such
// tuple and LIns then finds the fact.
void temporal_upd_replay(const JoinEnv& env, std::size_t idx, Node& node, const TupleStaged& sl,
                         const FactStaged& sr, TupleStaged& trg, TupleStaged& prev) {
  std::vector<Rec> ops;
  auto add = [&](uint64_t stamp, Op op) { ops.push_back(Rec{stamp, ops.size(), std::move(op)}); };
  sr.ins.for_each([&](const StagedEntry<FactId>& e) {
    if (e.phase == Phase::RightInsert) return;
    auto it = node.right_arrival.find(e.key);
    add(it == node.right_arrival.end() ? 0 : it->second, RIns{e.key, e.pos});
  });
  // Updates take stamp 0 and so run ahead of every operation with a positive stamp. An insert
  // without a recorded arrival also gets 0, and right inserts still precede right updates there
  // because they were created first.
  sr.upd.for_each([&](const StagedEntry<FactId>& e) { add(0, RUpd{e.key, e.pos}); });
  sl.ins.for_each([&](const StagedEntry<Tuple>& e) {
    auto it = node.left_arrival.find(e.key);
    add(it == node.left_arrival.end() ? 0 : it->second, LIns{e.key, e.pos});
  });
  sl.upd.for_each([&](const StagedEntry<Tuple>& e) { add(0, LUpd{e.key, e.pos}); });
  // The exchange empties the node's log, so a move is replayed once.
  for (const RightMove& m : std::exchange(node.right_moves, {})) {
    bool after = m.stamp > node.epoch;
    // The flag survives only past the epoch: at epoch 10, a flagged move stamped 10 gives false,
    // false and one stamped 11 gives true, true.
    add(m.stamp, RMove{m.fact, m.flag && after, after});
  }
  for (LeftMove& m : std::exchange(node.left_moves, {})) add(m.stamp, LMove{std::move(m.tuple)});

  varlox::stable_sort(ops, [](const Rec& a, const Rec& b) {
    if (a.stamp != b.stamp) return a.stamp < b.stamp;
    return a.created < b.created;
  });

  if (env::trace()) {
    std::string line = "  replay ops: ";
    for (std::size_t i = 0; i < ops.size(); ++i) {
      if (i) line += ' ';
      line += op_text(ops[i]);
    }
    line += '\n';
    std::fputs(line.c_str(), stderr);
  }

  // Copies the live indexes out, so callers may relink children while looping. A null list gives
  // an empty result.
  auto live_children = [&](const ChildList* l) {
    std::vector<ChildIdx> out;
    if (l)
      for (ChildIdx c : node.list_ids(l))
        if (!node.child(c).dead) out.push_back(c);
    return out;
  };

  for (Rec& r : ops) {
    TupleStaged delta;
    // `child_upd` looks for still-pending inserts in `prev` but writes to the private delta,
    // leaving `fold` to settle clashes with earlier operations.
    Out out{delta, prev};
    bool is_lupd = false;
    if (auto* o = std::get_if<RIns>(&r.op)) {
      node.rights.push_back(RightEntry{o->f, env.key_of_right(idx, o->f)});
      std::vector<Tuple> ls;
      for (const auto& le : node.lefts) ls.push_back(le.tuple);
      for (const Tuple& L : ls) {
        if (env.holds_gone(L)) continue;
        if (env.allowed(idx, L, o->f)) delta.add_insert(node.create_child(L, o->f, std::nullopt, std::nullopt), o->pos, Phase::RightInsert);
      }
    } else if (auto* o = std::get_if<RUpd>(&r.op)) {
      auto it = node.children_by_right.find(o->f);
      // In the memory order of the children's left tuples.
      std::vector<std::pair<uint64_t, ChildIdx>> pairs;
      for (ChildIdx c : live_children(it == node.children_by_right.end() ? nullptr : &it->second)) {
        auto p = node.lefts.first_raw(node.child(c).left());
        // A child whose left tuple has no memory entry sorts last.
        pairs.emplace_back(p ? node.lefts.order_of(*p) : std::numeric_limits<uint64_t>::max(), c);
      }
      varlox::stable_sort(pairs, [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto& [p, c] : pairs) out.child_upd(node.child(c).tuple, o->pos, Phase::Update);
    } else if (auto* o = std::get_if<LIns>(&r.op)) {
      const Tuple& L = o->t;
      node.refresh_left_seq(L);
      node.left_env_counter[L] = env.counter;
      node.lefts.push_back(LeftEntry{L, env.key_of_left(idx, L)});
      std::optional<std::vector<FactId>> view;
      // A one-fact tuple may get its own view of the right facts; without one, all of right memory
      // is walked in order.
      if (L.size() == 1) view = node.scan_rights_view(L[0]);
      std::vector<FactId> cands;
      if (view) {
        cands = std::move(*view);
      } else {
        for (const auto& re : node.rights) cands.push_back(re.fact);
      }
      for (FactId f : cands) {
        if (env.gone(f)) continue;
        if (env.allowed(idx, L, f)) delta.add_insert(node.create_child(L, f, std::nullopt, std::nullopt), o->pos, Phase::Main);
      }
    } else if (auto* o = std::get_if<LUpd>(&r.op)) {
      is_lupd = true;
      for (ChildIdx c : live_children(node.left_list(o->t))) {
        out.child_upd(node.child(c).tuple, o->pos, Phase::Update);
        if (node.child(c).right) node.re_add_right(c);
      }
    } else if (auto* o = std::get_if<RMove>(&r.op)) {
      auto it = node.children_by_right.find(o->f);
      for (ChildIdx c : live_children(it == node.children_by_right.end() ? nullptr : &it->second)) node.re_add_left(c);
      // A fact no longer in memory is neither re-added nor logged. Otherwise its entry goes to the
      // back with a freshly read key.
      if (node.rights.take_first(o->f)) {
        node.rights.push_back(RightEntry{o->f, env.key_of_right(idx, o->f)});
        if (o->after_epoch) {
          if (o->flag) {
            node.right_log.emplace_back(o->f, 1);
            node.epoch_touched.insert(o->f);
          } else {
            node.right_log.emplace_back(o->f, 0);
          }
        }
      }
    } else if (auto* o = std::get_if<LMove>(&r.op)) {
      if (node.lefts.take_first(o->t)) {
        node.lefts.push_back(LeftEntry{o->t, env.key_of_left(idx, o->t)});
        node.refresh_left_seq(o->t);
        // Later batches read this arrival, so it has to follow the move.
        node.left_arrival[o->t] = r.stamp;
      }
    }
    fold(trg, delta, is_lupd);
  }

  // These late inserts skip `fold` and go straight into the output, after every stamped operation.
  // Candidates are narrowed by key on an equality-indexed node and taken from the highest left
  // sequence number down.
  sr.ins.for_each([&](const StagedEntry<FactId>& e) {
    if (e.phase != Phase::RightInsert) return;
    Key key = env.key_of_right(idx, e.key);
    node.rights.push_back(RightEntry{e.key, key});
    std::vector<Tuple> cands = node.lefts_matching_key(key);
    varlox::stable_sort(cands, [&](const Tuple& a, const Tuple& b) { return node.left_seq(a) > node.left_seq(b); });
    for (const Tuple& L : cands)
      if (env.allowed(idx, L, e.key)) trg.add_insert(node.create_child(L, e.key, std::nullopt, std::nullopt), e.pos, Phase::RightInsert);
  });
}

}  // namespace varlox::network
