// A run of quiet firings fired as one batch. A rule whose firings are quiet
// (see fire_loop.cpp) fires its queue to the end in queue order, with nothing
// between its firings that reads what they did. When its one action inserts
// a fact built from literals and fields of the tuple's facts, each of the
// kind of its target (so no conversion and no error can arise), the run
// reads the fields of all its tuples in one pass and appends the new facts
// to their columns at once; then each firing is carried through the same
// steps as one at a time (truth maintenance, the network, the firing
// record), in queue order. Fact ids, firings and their records come out as
// the firing-by-firing loop makes them.
#include <algorithm>

#include "engine/engine.h"
#include "store/fault.h"

namespace varlox::engine {

namespace {

// Below this many queued activations the batch is not worth setting up.
constexpr std::size_t kMinRun = 64;

}  // namespace

std::optional<QuietInsertPlan> quiet_insert_plan(const store::FactStore& store, const CompiledRule& rule) {
  if (rule.actions.size() != 1 || rule.actions[0].kind != CompiledAction::Kind::Insert) return std::nullopt;
  const CompiledAction& a = rule.actions[0];
  if (a.type_id.v >= store.schemas.size()) return std::nullopt;
  const TypeSchema& out = store.schemas[a.type_id.v];
  if (a.args.size() != out.fields.size()) return std::nullopt;
  QuietInsertPlan plan;
  plan.type = a.type_id;
  for (std::size_t i = 0; i < a.args.size(); ++i) {
    const FieldType::Kind kind = out.fields[i].second.kind;
    if (kind != FieldType::Kind::I64 && kind != FieldType::Kind::F64) return std::nullopt;
    const CExpr& e = a.args[i];
    QuietInsertPlan::Arg arg;
    arg.kind = kind;
    if (e.kind == CExpr::Kind::Lit) {
      if (kind == FieldType::Kind::I64 ? !e.lit.if_i64() : !e.lit.if_f64()) return std::nullopt;
      arg.lit = e.lit;
    } else if (e.kind == CExpr::Kind::Field) {
      // The fact at that tuple position is of its pattern's type; the field
      // must be of the target's kind and never null.
      const CompiledPattern* at = nullptr;
      for (const CompiledPattern& p : rule.patterns)
        if (p.pos && *p.pos == e.pos && !p.acc && !p.qce && p.role.kind == SubRole::Kind::Plain) at = &p;
      if (!at || at->type_id.v >= store.schemas.size()) return std::nullopt;
      const TypeSchema& src = store.schemas[at->type_id.v];
      if (e.field >= src.fields.size() || src.fields[e.field].second.kind != kind || src.is_nullable(e.field))
        return std::nullopt;
      arg.from_fact = true;
      arg.pos = e.pos;
      arg.field = e.field;
      arg.src_type = at->type_id;
    } else {
      return std::nullopt;
    }
    plan.args.push_back(std::move(arg));
  }
  return plan;
}

// Fires the rule's queued activations as a batch, as the fire loop would
// fire them one after the other: it stops where the loop would stop before a
// firing (the fire limit, an interrupt), leaving the rest queued. False
// when it fired nothing (too short a queue to batch, or the limit reached).
bool Engine::fire_quiet_run(std::size_t b, const QuietInsertPlan& plan, FiringLog& firings, uint64_t limit) {
  RuleNet& B = prop.network_state().rule_nets[b];
  if (B.acts.size() < kMinRun) return false;
  std::vector<Tuple>& run = quiet_run_tuples;
  run.clear();
  // The loop polled the interrupt before the first of them; each further
  // one is polled here (a requested stop stays requested, so the loop's own
  // poll then stops at the same place).
  while (!B.acts.empty() && firings.size() + run.size() < limit) {
    if (!run.empty() && interrupt.at_boundary()) break;
    run.push_back(B.acts.erase(shadows.pick(b, B.acts)).tuple);
  }
  const std::size_t n = run.size();
  if (n == 0) return false;

  // The new facts' columns. The tuples of a join's activations name facts
  // all over the store, and reading them in queue order would miss the
  // cache (and the page tables) on nearly every one: each position read is
  // visited in fact order instead (a radix sort of the run by fact id), and
  // the cells are put back in queue order.
  std::vector<store::ColumnSource> sources(plan.args.size());
  const uint32_t nfacts = static_cast<uint32_t>(store.facts.size());
  std::vector<uint64_t>& order = quiet_run_order;
  std::vector<uint64_t>& spare = quiet_run_spare;
  uint32_t sorted_pos = UINT32_MAX;
  auto sort_by_fact = [&](uint32_t pos) {
    if (sorted_pos == pos) return;
    sorted_pos = pos;
    order.resize(n);
    spare.resize(n);
    // Fact id in the high half, queue index in the low half: three stable
    // passes of 11 bits over the id give the run in fact order.
    for (std::size_t k = 0; k < n; ++k) {
      check(pos < run[k].size() && run[k][pos].v < nfacts, "fact id out of range");
      order[k] = (uint64_t{run[k][pos].v} << 32) | k;
    }
    constexpr int kBits = 11;
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    for (int shift = 32; shift < 64; shift += kBits) {
      std::size_t count[kBuckets + 1] = {};
      for (uint64_t x : order) ++count[((x >> shift) & (kBuckets - 1)) + 1];
      for (std::size_t d = 0; d < kBuckets; ++d) count[d + 1] += count[d];
      for (uint64_t x : order) spare[count[(x >> shift) & (kBuckets - 1)]++] = x;
      order.swap(spare);
    }
  };
  auto fill = [&](const QuietInsertPlan::Arg& arg, auto* col, auto lit, auto cells_of) {
    if (!arg.from_fact) {
      std::fill(col, col + n, lit);
      return;
    }
    const store::Column& src = store.data[arg.src_type.v].columns[arg.field];
    const auto cells = cells_of(src);
    sort_by_fact(arg.pos);
    for (uint64_t x : order) {
      const store::FactRecord& rec = store.facts[x >> 32];
      check(rec.type.v == arg.src_type.v && rec.row < cells.size(), "quiet run: fact of another type");
      col[x & 0xFFFFFFFFu] = cells[rec.row];
    }
  };
  quiet_run_ints.resize(plan.args.size());
  quiet_run_reals.resize(plan.args.size());
  for (std::size_t i = 0; i < plan.args.size(); ++i) {
    const QuietInsertPlan::Arg& arg = plan.args[i];
    sources[i].length = static_cast<int64_t>(n);
    if (arg.kind == FieldType::Kind::I64) {
      std::vector<int64_t>& col = quiet_run_ints[i];
      col.resize(n);
      fill(arg, col.data(), arg.from_fact ? int64_t{0} : *arg.lit.if_i64(),
           [](const store::Column& c) { return c.i64s(); });
      sources[i].kind = store::ColumnSource::Kind::I64;
      sources[i].data = col.data();
    } else {
      std::vector<double>& col = quiet_run_reals[i];
      col.resize(n);
      fill(arg, col.data(), arg.from_fact ? 0.0 : *arg.lit.if_f64(),
           [](const store::Column& c) { return c.f64s(); });
      sources[i].kind = store::ColumnSource::Kind::F64;
      sources[i].data = col.data();
    }
  }
  check(store.schemas[plan.type.v].fields.size() == sources.size(), "quiet run: one column per field");
  const FactId first = store.append_rows(plan.type, sources, 0, static_cast<int64_t>(n));

  // The network's side of the inserts, for all of them (nothing reads them
  // there); then each firing, in queue order, as execute_rhs and the loop
  // carry it.
  prop.unread_facts_stored(first, static_cast<uint32_t>(n), plan.type, firing_record.firings());
  // Each record stamps the tuple's facts for the store's write watch, at
  // scattered places: those of a firing a stretch ahead are loaded first.
  const std::vector<uint64_t>& stamp = store.watch_stamp;
  constexpr std::size_t kAheadStamp = 16;
  for (std::size_t k = 0; k < n; ++k) {
    const Tuple& t = run[k];
    if (k + kAheadStamp < n)
      for (FactId g : run[k + kAheadStamp])
        if (g.v < stamp.size()) __builtin_prefetch(stamp.data() + g.v, 1);
    shadows.note_firing();
    const std::vector<uint32_t> old_keys = tms.begin_firing(b, t);
    const FactId f(first.v + static_cast<uint32_t>(k));
    event_clock.schedule_expiration(f);
    event_clock.schedule_window_evictions(f);
    tms.note_stated(f);
    tms.end_firing(b, t, old_keys);
    firing_record.record(firings, b, t);
  }
  return true;
}

}  // namespace varlox::engine
