// The query machine's evaluation (see machine.h for the model).
//
// What holds during one run:
//  - Every node visit is one step, and the run fails once it passes
//    kQueryStepLimit: a recursive query over cyclic data would otherwise
//    never end.
//  - A pattern node is brought up to date in the query memory at its first
//    visit in the run, and the run keeps that snapshot for every later
//    visit: answers found early and late in one run read the same
//    candidates, in the same order, even when a nested call updates the
//    memory in between.
//  - Tasks run last in, first out. A call that cannot be answered from the
//    memo parks its caller's environments at the call node and pushes a
//    Resume of that node below the callee's branches, so the Resume runs
//    once all of the callee's answers are parked.
//  - Errors are thrown as MachineError from wherever they are met, deep in a
//    walk, and become a Status at the two entry points (drain, walk); the
//    machine is dropped after an error, so nothing needs unwinding.
#include "queries/machine.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "values/value_cmp.h"
#include "store/fact_store.h"
#include "store/fault.h"

namespace varlox::queries {

namespace {

// A double truncated toward zero into the 64-bit range (NaN gives 0).
int64_t trunc_to_i64(double x) {
  if (std::isnan(x)) return 0;
  // The literal rounds to 2^63 as a double, so this catches 2^63 itself, which does not fit in
  // int64_t. The lower bound, -2^63, is exact. Without the two clamps the cast below would be
  // undefined for values out of range.
  if (x >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

// Moves the list stored under the key out and leaves an empty list behind. The key stays in the
// map, so finding a key in pending or parked does not mean work is waiting there; memo_key
// therefore tests for emptiness too.
template <class K, class V, class H>
std::vector<V> take(std::unordered_map<K, std::vector<V>, H>& m, const K& k) {
  auto it = m.find(k);
  if (it == m.end()) return {};
  std::vector<V> out = std::move(it->second);
  it->second.clear();
  return out;
}

const Value* slot_value(const Slot& s) { return s ? std::get_if<Value>(&*s) : nullptr; }
bool slot_is_fact(const Slot& s) { return s && std::holds_alternative<FactId>(*s); }

// Two unbound slots count as equal, an unbound and a bound one do not. The index comparison has to
// come before std::get, which throws when the variant holds the other alternative.
bool slot_eq(const Slot& a, const Slot& b) {
  if (!a || !b) return !a && !b;
  if (a->index() != b->index()) return false;
  if (const FactId* fa = std::get_if<FactId>(&*a)) return *fa == std::get<FactId>(*b);
  return std::get<Value>(*a) == std::get<Value>(*b);
}

[[noreturn]] void fail(const char* text) { throw MachineError{text}; }

}  // namespace

NestedRoot::~NestedRoot() {
  // Unlink the chain of callers held by nobody else one by one, so that
  // dropping a deep chain never recurses.
  std::shared_ptr<NestedRoot> next = std::move(env.origin.link);
  // The walk stops at the first caller that someone else still holds, as that owner will release
  // the rest. Moving the link out before the reset means the destructor run by the reset finds an
  // empty link and has nothing to follow.
  while (next && next.use_count() == 1) {
    std::shared_ptr<NestedRoot> after = std::move(next->env.origin.link);
    next.reset();
    next = std::move(after);
  }
}

void Machine::step() {
  ++steps;
  // Step 1,000,000 still passes and step 1,000,001 fails. The counter belongs to the machine and
  // memo_eval does not save or reset it, so a trial evaluation draws on the same budget as the run
  // around it.
  if (steps >= kQueryStepLimit + 1) fail(kStepLimitText);
  poll();
}

store::Status Machine::drain() {
  try {
    // Only a MachineError becomes a Status here. An interrupt thrown by poll() passes through to
    // the caller as an exception.
    drain_impl();
  } catch (const MachineError& e) {
    return store::Error{e.text};
  }
  return store::ok();
}

store::Status Machine::walk(uint32_t q, uint32_t b, uint32_t n, std::vector<Env> batch) {
  try {
    walk_impl(q, b, n, std::move(batch));
  } catch (const MachineError& e) {
    return store::Error{e.text};
  }
  return store::ok();
}

// The pending batch is taken when the task is pushed, not when it runs, so environments added to
// pending later do not join this task.
void Machine::push_start(uint32_t q, uint32_t b) {
  tasks.push_back(Frame{false, take(pending, BranchKey{q, b}), q, b, 0});
}

void Machine::drain_impl() {
  while (!tasks.empty()) {
    // The frame is moved out and popped before it runs, because the walk may push further tasks
    // onto the same stack and so move its elements.
    Frame f = std::move(tasks.back());
    tasks.pop_back();
    if (!f.resume) {
      walk_impl(f.q, f.b, 0, std::move(f.batch));
    } else {
      // The answers are fetched when the Resume is popped, which is what lets it see all that the
      // callee's branches parked meanwhile. They go behind the batch the frame already carries,
      // and the walk continues after the call node.
      std::vector<Env> p = take(parked, NodeKey{f.q, f.b, f.n});
      for (Env& e : p) f.batch.push_back(std::move(e));
      walk_impl(f.q, f.b, f.n + 1, std::move(f.batch));
    }
  }
}

void Machine::walk_impl(uint32_t q, uint32_t b, uint32_t n, std::vector<Env> batch) {
  check(q < qs_.size() && b < qs_[q].branches.size(), "query branch out of range");
  const std::vector<CNode>& br = qs_[q].branches[b];
  // Reached when a Resume follows a call that is the last node of its branch: the batch is already
  // complete.
  if (n >= br.size()) {
    complete(q, batch);
    return;
  }
  // An empty batch does not end the walk. A later pattern node still gets its snapshot on that
  // visit, and a later call node may hold parked answers that refill the batch.
  for (;;) {
    step();
    const CNode& node = br[n];
    if (node.is_pattern()) {
      batch = pattern(q, b, n, node.pattern(), std::move(batch));
    } else if (!call(q, b, n, node.call(), batch)) {
      // The call was expanded into tasks. The rest of this branch is walked by the Resume that
      // call() pushed, so complete() must not run here.
      return;
    }
    ++n;
    if (n >= br.size()) {
      complete(q, batch);
      return;
    }
  }
}

// Hands finished environments to whoever asked: top answers are appended, site answers go in front
// of earlier ones, and nested answers are turned back into caller environments and parked at the
// call node. The parameters are read from the first slots, where callee_env put the arguments.
void Machine::complete(uint32_t q, std::vector<Env>& batch) {
  const std::size_t pc = qs_[q].params.size();
  std::vector<SiteAnswer> sites;
  std::vector<std::pair<NodeKey, Env>> nested;
  for (Env& e : batch) {
    step();
    switch (e.origin.kind) {
      case EnvOrigin::Kind::Top:
        answers.push_back(std::move(e));
        break;
      case EnvOrigin::Kind::Site: {
        SiteAnswer a{e.origin.site, {}};
        a.values.reserve(pc);
        for (std::size_t i = 0; i < pc; ++i) {
          check(i < e.slots.size(), "slot out of range");
          const Value* v = slot_value(e.slots[i]);
          // A slot holding a fact ends up here as well as an unbound one, since slot_value yields
          // a pointer only for scalars.
          if (!v) fail(kSiteUnboundText);
          a.values.push_back(*v);
        }
        sites.push_back(std::move(a));
        break;
      }
      case EnvOrigin::Kind::Nested: {
        const NestedRoot& root = *e.origin.link;
        check(root.q < qs_.size() && root.b < qs_[root.q].branches.size() &&
                  root.n < qs_[root.q].branches[root.b].size(),
              "call position out of range");
        const CNode& site = qs_[root.q].branches[root.b][root.n];
        if (!site.is_call()) fault("internal error: entered unreachable code: site is a call node");
        // The caller is copied, not moved: one call can have many answers, and the copies of it
        // made for the callee's branches share this root.
        Env caller{root.env.origin, root.env.slots};
        std::vector<uint32_t> filled;
        const std::vector<CArg>& args = site.call().args;
        for (std::size_t i = 0; i < args.size(); ++i) {
          if (args[i].kind != CArg::Kind::Var) continue;
          const uint32_t s = args[i].slot;
          check(s < caller.slots.size(), "slot out of range");
          // A slot the caller had already bound keeps its value. For an unbound variable passed
          // twice, the first position decides, even if the callee left it unbound: filled records
          // the slot because its emptiness alone could not tell that it was dealt with.
          if (caller.slots[s] || std::find(filled.begin(), filled.end(), s) != filled.end()) continue;
          if (i < e.slots.size()) caller.slots[s] = e.slots[i];
          filled.push_back(s);
        }
        nested.emplace_back(NodeKey{root.q, root.b, root.n}, std::move(caller));
        break;
      }
    }
  }
  // The new batch goes in front of the answers collected so far, keeping its own order: with [c]
  // stored, a batch giving a, b results in [a, b, c].
  if (!sites.empty()) {
    for (SiteAnswer& a : site_answers) sites.push_back(std::move(a));
    site_answers = std::move(sites);
  }
  // Group by call position (first appearance), each group going, in order,
  // in front of what is already parked there.
  std::vector<bool> done(nested.size(), false);
  for (std::size_t i = 0; i < nested.size(); ++i) {
    if (done[i]) continue;
    const NodeKey k = nested[i].first;
    std::vector<Env> group;
    // Scans the rest for answers to the same call position, so a group keeps its batch order even
    // when answers for other positions lie between.
    for (std::size_t j = i; j < nested.size(); ++j) {
      if (done[j] || !(nested[j].first == k)) continue;
      done[j] = true;
      group.push_back(std::move(nested[j].second));
    }
    std::vector<Env>& dst = parked[k];
    for (Env& e : dst) group.push_back(std::move(e));
    dst = std::move(group);
  }
}

// Extends each environment with each candidate that passes the node's slot tests. An index key
// only narrows the candidates; the loop below still applies all slot tests to what the bucket
// returns.
std::vector<Env> Machine::pattern(uint32_t q, uint32_t b, uint32_t n, const PatternNode& node,
                                  std::vector<Env> batch) {
  const NodeKey key{q, b, n};
  auto it = caches_.find(key);
  // The first visit updates the query memory and fixes the snapshot for this machine. Updating
  // again on later visits would let recursive calls see different candidates within one run.
  if (it == caches_.end()) {
    drain_pattern_update(mem_, st_, key, node);
    it = caches_.emplace(key, node_snapshot(mem_, st_, key, node)).first;
  }
  // Held by this run: later updates of the query memory replace, never
  // change, a snapshot.
  const std::shared_ptr<const NodeSnapshot> keep = it->second;
  const NodeSnapshot& cache = *keep;

  std::vector<Env> out;
  std::vector<Value> probe;
  std::vector<FactId> found;
  std::vector<std::pair<uint32_t, Value>> binding;
  for (Env& e : batch) {
    step();
    const std::vector<FactId>* cands = &cache.cands;
    if (!node.index_keys.empty()) {
      if (!node.key_is_param) {
        probe.clear();
        bool bound = true;
        for (uint32_t k : node.index_keys) {
          const SlotTest& t = node.slot_tests[k];
          check(t.slot < e.slots.size(), "slot out of range");
          const Slot& s = e.slots[t.slot];
          if (slot_is_fact(s)) fault("internal error: entered unreachable code: fact operands rejected at compile");
          const Value* v = slot_value(s);
          if (!v) {
            // A key a callee left unbound: scan every candidate and let the
            // node's tests bind it.
            bound = false;
            break;
          }
          probe.push_back(*v);
        }
        if (bound) {
          found = cache.table->bucket(key_hash(node.seed, probe), probe);
          cands = &found;
        }
      } else {
        const SlotTest& t = node.slot_tests[node.index_keys[0]];
        check(t.slot < e.slots.size(), "slot out of range");
        const Slot& s = e.slots[t.slot];
        if (slot_is_fact(s)) fault("internal error: entered unreachable code: fact operands rejected at compile");
        if (const Value* v = slot_value(s)) {
          probe.assign(1, *v);
          found = cache.table->bucket(key_hash(node.seed, probe), probe);
          cands = &found;
        } else {
          // With its key unbound, this kind of node scans the table's iteration list instead of
          // the candidate list. The two are separate lists in the snapshot, and the order chosen
          // here carries through to the answers.
          cands = &cache.iter;
        }
      }
    }

    for (FactId f : *cands) {
      poll();
      // Bindings are collected aside and written only once all tests have passed. The environment
      // itself stays untouched, so the next candidate starts with the same unbound slots.
      binding.clear();
      bool ok = true;
      for (const SlotTest& t : node.slot_tests) {
        check(t.slot < e.slots.size(), "slot out of range");
        const Slot& s = e.slots[t.slot];
        if (slot_is_fact(s)) fault("internal error: entered unreachable code: fact operands rejected at compile");
        Value v = st_.value(f, t.field);
        if (const Value* w = slot_value(s)) {
          bool pass;
          // Equality between an integer field and a double slot compares with the truncated
          // double: a slot of 3.7 matches a field of 3. Other operators, and a double field
          // against an integer slot, go through eval_cmp.
          if (t.op == CmpOp::Eq && w->is_f64() && v.is_i64())
            pass = v.as_i64() == trunc_to_i64(w->as_f64());
          else
            pass = engine::eval_cmp(v, t.op, *w);
          if (!pass) {
            ok = false;
            break;
          }
        } else {
          // An unbound slot accepts the field's value whatever the operator. If several tests name
          // the same unbound slot, the first one supplies the value.
          bool already = false;
          for (const auto& [sl, _] : binding)
            if (sl == t.slot) already = true;
          if (!already) binding.emplace_back(t.slot, std::move(v));
        }
      }
      if (!ok) continue;
      // A fresh copy per match, since the same environment may match further candidates. The fact
      // slot and the node's binds are written after the test bindings, so they win if they name
      // the same slot.
      Env ne{e.origin, e.slots};
      for (auto& [sl, v] : binding) ne.slots[sl] = EnvVal(std::move(v));
      if (node.fact_slot) {
        check(*node.fact_slot < ne.slots.size(), "slot out of range");
        ne.slots[*node.fact_slot] = EnvVal(f);
      }
      for (const auto& [sl, field] : node.binds) {
        check(sl < ne.slots.size(), "slot out of range");
        ne.slots[sl] = EnvVal(st_.value(f, field));
      }
      out.push_back(std::move(ne));
    }
  }
  // Reverses the whole output, environments as well as candidates: e1, e2 with candidates f1, f2
  // leave as e2f2, e2f1, e1f2, e1f1.
  std::reverse(out.begin(), out.end());
  return out;
}

// Gives the argument values shared by the whole batch, with an empty entry for an unbound
// argument, or nothing if the call cannot use the memo. The batch must not be empty. For example,
// two environments passing 5 and 5 give the key [5], while 5 and 6 give none.
std::optional<std::vector<std::optional<Value>>> Machine::memo_key(const CallNode& call,
                                                                   const std::vector<Env>& batch) const {
  // Inside memo_eval the memo is neither read nor filled. Trial evaluations therefore do not nest,
  // and memo_ does not grow while one is running.
  if (depth > 0) return std::nullopt;
  const CompiledQuery& callee = qs_[call.callee];
  for (uint32_t br = 0; br < callee.branches.size(); ++br) {
    auto it = pending.find(BranchKey{call.callee, br});
    // Environments already waiting for the callee would be taken along by spawn() and mix their
    // answers with this call's, so such a call is expanded instead.
    if (it != pending.end() && !it->second.empty()) return std::nullopt;
  }
  const Env& first = batch.front();
  std::vector<std::optional<Value>> key;
  key.reserve(call.args.size());
  for (std::size_t i = 0; i < call.args.size(); ++i) {
    const CArg& a = call.args[i];
    if (a.kind == CArg::Kind::Lit) {
      key.emplace_back(a.lit);
      continue;
    }
    check(a.slot < first.slots.size(), "slot out of range");
    const Slot& s = first.slots[a.slot];
    if (slot_is_fact(s)) return std::nullopt;
    if (const Value* v = slot_value(s)) {
      key.emplace_back(*v);
      continue;
    }
    // An unbound variable passed at two positions ties two outputs to one slot, which the memo's
    // column per unbound position does not express.
    for (std::size_t j = 0; j < call.args.size(); ++j)
      if (j != i && call.args[j].kind == CArg::Kind::Var && call.args[j].slot == a.slot) return std::nullopt;
    key.emplace_back(std::nullopt);
  }
  for (std::size_t k = 1; k < batch.size(); ++k) {
    const Env& e = batch[k];
    for (std::size_t i = 0; i < call.args.size(); ++i) {
      const CArg& a = call.args[i];
      if (a.kind != CArg::Kind::Var) continue;
      const Slot& s = e.slots[a.slot];
      if (!key[i]) {
        // Unbound must match unbound: an environment that has this argument bound needs other
        // answers than one that leaves it open.
        if (s) return std::nullopt;
        continue;
      }
      const Value* v = slot_value(s);
      if (!v || *v != *key[i]) return std::nullopt;
    }
  }
  return key;
}

// Builds the callee's starting environment: argument i lands in slot i, facts and unbound slots
// included, and the remaining slots start unbound. The root carries the way back to the caller.
Env Machine::callee_env(const CompiledQuery& callee, const CallNode& call, const std::vector<Slot>& caller_slots,
                        std::shared_ptr<NestedRoot> root) const {
  Env ce;
  ce.origin.kind = EnvOrigin::Kind::Nested;
  ce.origin.link = std::move(root);
  ce.slots.assign(callee.slot_count, std::nullopt);
  const std::size_t m = std::min<std::size_t>(call.args.size(), callee.slot_count);
  for (std::size_t i = 0; i < m; ++i) {
    const CArg& a = call.args[i];
    if (a.kind == CArg::Kind::Lit) {
      ce.slots[i] = EnvVal(a.lit);
    } else {
      check(a.slot < caller_slots.size(), "slot out of range");
      ce.slots[i] = caller_slots[a.slot];
    }
  }
  return ce;
}

void Machine::spawn(uint32_t callee, std::vector<Env> envs) {
  const std::size_t nb = qs_[callee].branches.size();
  // Each branch gets its own copy of the environments, in front of what was pending; the copies
  // share their roots. The tasks are pushed in branch order, so the last branch is on top and runs
  // first.
  for (uint32_t br = 0; br < nb; ++br) {
    std::vector<Env>& dst = pending[BranchKey{callee, br}];
    std::vector<Env> front;
    front.reserve(envs.size() + dst.size());
    for (const Env& e : envs) front.push_back(e);
    for (Env& e : dst) front.push_back(std::move(e));
    dst = std::move(front);
  }
  for (uint32_t br = 0; br < nb; ++br) push_start(callee, br);
}

// Evaluates the callee for two identical callers, lanes 0 and 1, to learn both the answers and the
// order in which they come for a batch. The result is a list of blocks that call() can replay for
// a batch of any size, or nothing if the answers do not fall into such blocks.
std::optional<MemoEntry> Machine::memo_eval(uint32_t q, uint32_t b, uint32_t n, const CallNode& call,
                                            const std::vector<std::optional<Value>>& key) {
  // The work lists are set aside because drain_impl runs until the task stack is empty; with the
  // outer tasks still on it, it would run those too. The snapshots in caches_ stay in use, so the
  // trial reads the same candidates as the rest of the run.
  auto saved_pending = std::move(pending);
  auto saved_parked = std::move(parked);
  auto saved_tasks = std::move(tasks);
  auto saved_answers = std::move(answers);
  auto saved_sites = std::move(site_answers);
  pending.clear();
  parked.clear();
  tasks.clear();
  answers.clear();
  site_answers.clear();
  ++depth;

  const CompiledQuery& callee = qs_[call.callee];
  // The template caller has only its argument slots filled, from the key. Its other slots stay
  // empty, as the callee cannot see them.
  std::vector<Slot> tmpl(qs_[q].slot_count);
  for (std::size_t i = 0; i < call.args.size(); ++i) {
    const CArg& a = call.args[i];
    if (a.kind != CArg::Kind::Var) continue;
    check(a.slot < tmpl.size(), "slot out of range");
    tmpl[a.slot] = key[i] ? Slot(EnvVal(*key[i])) : Slot();
  }
  std::vector<Env> envs;
  for (uint32_t lane = 0; lane < 2; ++lane) {
    // The lane number travels in the origin. complete() copies the caller's origin into the
    // answers it parks, which is how each row below is traced back to its lane.
    Env t{EnvOrigin{EnvOrigin::Kind::Site, lane, nullptr}, tmpl};
    auto root = std::make_shared<NestedRoot>(std::move(t), q, b, n);
    envs.push_back(callee_env(callee, call, tmpl, std::move(root)));
  }
  spawn(call.callee, std::move(envs));
  drain_impl();
  std::vector<Env> got = take(parked, NodeKey{q, b, n});

  std::optional<MemoEntry> entry;
  MemoEntry me;
  std::vector<uint32_t> out_slots;
  for (uint32_t i = 0; i < key.size(); ++i)
    if (!key[i]) {
      me.out_positions.push_back(i);
      out_slots.push_back(call.args[i].slot);
    }
  bool ok = true;
  struct Row {
    uint32_t lane;
    std::vector<Slot> vals;
  };
  std::vector<Row> rows;
  for (const Env& a : got) {
    // The lane callers have a Site origin. An answer with another one comes from a call made at
    // this same node during the callee's own evaluation, so the rows cannot be read as two lanes.
    if (a.origin.kind != EnvOrigin::Kind::Site) {
      ok = false;
      break;
    }
    Row r{a.origin.site, {}};
    for (uint32_t s : out_slots) r.vals.push_back(a.slots[s]);
    rows.push_back(std::move(r));
  }
  auto rows_eq = [](const std::vector<Slot>& x, const std::vector<Slot>& y) {
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!slot_eq(x[i], y[i])) return false;
    return true;
  };
  std::size_t i = 0;
  // Cuts the rows into blocks: a run from one lane, then an equally long run with the same values
  // from the other. Lanes 0, 1, 1, 0 give a forward block (0 before 1) and a backward one, so a
  // batch a, b, c is later answered as a, b, c, c, b, a. A callee without answers gives an entry
  // with no blocks.
  while (ok && i < rows.size()) {
    const uint32_t d = rows[i].lane;
    std::size_t j = i;
    while (j < rows.size() && rows[j].lane == d) ++j;
    const std::size_t len = j - i;
    if (j + len > rows.size()) {
      ok = false;
      break;
    }
    std::vector<std::vector<Slot>> block;
    for (std::size_t k = 0; k < len; ++k) {
      const Row& other = rows[j + k];
      if (other.lane != 1 - d || !rows_eq(other.vals, rows[i + k].vals)) {
        ok = false;
        break;
      }
      block.push_back(rows[i + k].vals);
    }
    if (!ok) break;
    me.blocks.emplace_back(d == 0, std::move(block));
    i = j + len;
  }
  if (ok) entry = std::move(me);

  // Puts the outer work back and drops whatever the trial left in these lists.
  pending = std::move(saved_pending);
  parked = std::move(saved_parked);
  tasks = std::move(saved_tasks);
  answers = std::move(saved_answers);
  site_answers = std::move(saved_sites);
  --depth;
  return entry;
}

// Evaluates a call for the whole batch. On true, batch holds the extended environments and the
// walk goes on; on false, batch is empty and the work has moved to the task stack.
bool Machine::call(uint32_t q, uint32_t b, uint32_t n, const CallNode& call, std::vector<Env>& batch) {
  check(call.callee < qs_.size(), "callee out of range");
  std::vector<Env> p = take(parked, NodeKey{q, b, n});
  // With nobody to call for, answers already parked here are the node's output; they are caller
  // environments with the callee's values filled in.
  if (batch.empty()) {
    batch = std::move(p);
    return true;
  }
  const CompiledQuery& callee = qs_[call.callee];

  if (auto key = memo_key(call, batch)) {
    std::size_t idx = memo_.size();
    for (std::size_t i = 0; i < memo_.size(); ++i) {
      const MemoRec& m = memo_[i];
      // Entries are matched by callee and arguments, not by call node, so one can serve calls from
      // different places. That is why it stores argument positions, which are mapped to this
      // call's slots below.
      if (m.callee != call.callee || m.key.size() != key->size()) continue;
      bool eq = true;
      for (std::size_t k = 0; k < key->size() && eq; ++k) {
        const auto& x = m.key[k];
        const auto& y = (*key)[k];
        eq = (!x && !y) || (x && y && *x == *y);
      }
      if (eq) {
        idx = i;
        break;
      }
    }
    // A failed trial is recorded too, with an empty entry, so the same arguments go straight to
    // expansion next time. The index stays right across memo_eval, which adds no records of its
    // own.
    if (idx == memo_.size()) {
      std::optional<MemoEntry> entry = memo_eval(q, b, n, call, *key);
      memo_.push_back(MemoRec{call.callee, std::move(*key), std::move(entry)});
    }
    if (memo_[idx].entry) {
      const MemoEntry& me = *memo_[idx].entry;
      std::vector<std::pair<std::size_t, uint32_t>> mapped;  // (row column, slot)
      for (std::size_t j = 0; j < me.out_positions.size(); ++j) {
        const uint32_t s = call.args[me.out_positions[j]].slot;
        bool dup = false;
        for (const auto& [_, t] : mapped)
          if (t == s) dup = true;
        if (!dup) mapped.emplace_back(j, s);
      }
      // Answers parked earlier come first, the replayed ones after them, the same order a Resume
      // produces.
      std::vector<Env> out = std::move(p);
      for (const auto& [forward, rows] : me.blocks) {
        for (std::size_t k = 0; k < batch.size(); ++k) {
          // A backward block visits the batch from its end, but the rows of each environment keep
          // their order. Replay costs one step per environment and block, so it counts against the
          // step limit.
          const Env& e = forward ? batch[k] : batch[batch.size() - 1 - k];
          step();
          for (const auto& row : rows) {
            poll();
            Env ne{e.origin, e.slots};
            for (const auto& [col, s] : mapped) ne.slots[s] = row[col];
            out.push_back(std::move(ne));
          }
        }
      }
      batch = std::move(out);
      return true;
    }
  }

  // Expansion: the callee's branches run as tasks above the Resume of this
  // call node, which picks up the answers parked here.
  tasks.push_back(Frame{true, std::move(p), q, b, n});
  std::vector<Env> envs;
  envs.reserve(batch.size());
  for (Env& e : batch) {
    // The slots are copied first because the environment is then moved into its root, and
    // callee_env still needs them to read the arguments.
    std::vector<Slot> slots = e.slots;
    auto root = std::make_shared<NestedRoot>(std::move(e), q, b, n);
    envs.push_back(callee_env(callee, call, slots, std::move(root)));
  }
  batch.clear();
  spawn(call.callee, std::move(envs));
  return false;
}

}  // namespace varlox::queries
