// libFuzzer target: the whole road of a session, at the engine's level.
//
// Input: rule text, optionally followed by a NUL byte and control bytes.
// The rule text is parsed once to learn the types, fields and queries it
// names; the types are declared from that (field kinds follow the literals
// and bindings they meet, the control bytes choose the rest and sometimes
// disagree), some become event types, and a few facts of each are made from
// the control bytes (when they run out, from a generator seeded by the input,
// so a plain rule program is a useful input too). Then, in the order the
// Python session allows: compile, insert, fire with a small fire limit,
// advance the clock, update, delete, insert, fire again, run the queries,
// and sometimes reset and go round once more.
//
// Refusals (EngineError) are fine. A finding is a crash, a sanitizer report,
// a hang (libFuzzer -timeout), an internal fault (InternalFault thrown, or
// the engine marked unusable by one), any other exception escaping an
// operation, or a refusal with an empty message. VARLO_LINK_CHECK is set, so
// the engine's targeted link passes are checked against full ones as well.
// Where the first fire may prime the network in batches, the session runs a
// second time priming fact by fact, and the two must agree operation by
// operation (outcomes, firings, answers).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "compiler/engine_error.h"
#include "drl/ast.h"
#include "drl/parse.h"
#include "engine/engine.h"
#include "engine/engine_internals.h"
#include "store/column_source.h"
#include "store/fault.h"
#include "store/interrupt.h"
#include "store/value.h"

namespace {

using varlox::InternalFault;
using varlox::engine::Engine;
using varlox::engine::EngineError;
using varlox::store::FactId;
using varlox::store::FieldType;
using varlox::store::TypeSchema;
using varlox::store::Value;
namespace drl = varlox::drl;

[[noreturn]] void finding(const std::string& what) {
  std::fprintf(stderr, "session_fuzz finding: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// Control bytes; past their end, a generator seeded from the whole input.
class Ctrl {
 public:
  Ctrl(const uint8_t* p, std::size_t n, uint64_t seed) : p_(p), n_(n), s_(seed | 1) {}
  uint8_t byte() {
    if (n_ > 0) {
      --n_;
      return *p_++;
    }
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return static_cast<uint8_t>(s_ >> 24);
  }
  // 0 .. k-1 (k >= 1).
  uint32_t below(uint32_t k) { return k <= 1 ? 0 : (uint32_t(byte()) | uint32_t(byte()) << 8) % k; }
  bool one_in(uint32_t k) { return below(k) == 0; }
  template <class T>
  const T& pick(const std::vector<T>& v) { return v[below(static_cast<uint32_t>(v.size()))]; }

 private:
  const uint8_t* p_;
  std::size_t n_;
  uint64_t s_;
};

// Field kinds: the FieldType kinds, and -1 for "not known yet".
constexpr int kNoKind = -1;
constexpr int kI64 = int(FieldType::Kind::I64), kF64 = int(FieldType::Kind::F64), kStr = int(FieldType::Kind::Str),
              kBool = int(FieldType::Kind::Bool), kDec = int(FieldType::Kind::Dec);

int literal_kind(const drl::Literal& l) {
  switch (l.kind()) {
    case drl::Literal::Kind::I64: return kI64;
    case drl::Literal::Kind::F64: return kF64;
    case drl::Literal::Kind::Str: return kStr;
    case drl::Literal::Kind::Bool: return kBool;
    case drl::Literal::Kind::Null: return kNoKind;
  }
  return kNoKind;
}

struct TypeInfo {
  std::vector<std::string> fields;
  std::vector<int> kinds;  // parallel to fields
  std::size_t arity = 0;   // largest `new T(...)` argument count
  bool temporal = false;   // in a temporal constraint or a time window
  std::set<std::string> entry_points;

  int field(const std::string& name) {
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i] == name) return int(i);
    fields.push_back(name);
    kinds.push_back(kNoKind);
    return int(fields.size() - 1);
  }
  void hint(const std::string& name, int kind) {
    if (name == "this") return;
    int i = field(name);
    if (kinds[i] == kNoKind) kinds[i] = kind;
  }
};

bool reserved(const std::string& name) {
  for (const char* b : varlox::engine::kBuiltinTypes)
    if (name == b) return true;
  return name.empty() || name.starts_with("__qrow$") || name == "List";
}

// What the rule text names: its types (in order of first mention), the
// literals it uses, and its queries with their parameter types.
struct Program {
  std::vector<std::string> order;
  std::map<std::string, TypeInfo> types;
  std::set<std::string> query_names;
  std::vector<std::pair<std::string, std::vector<std::string>>> queries;
  std::vector<int64_t> ints{0, 1, 2, -1, 100};
  std::vector<double> doubles{0.0, 1.5, -2.25};
  std::vector<std::string> strs{"", "a", "b"};
  // Fields compared with a field binding: (type, field) pairs that should
  // share a kind.
  std::vector<std::pair<std::pair<std::string, std::string>, std::pair<std::string, std::string>>> links;

  TypeInfo* type(const std::string& name) {
    if (reserved(name) || query_names.count(name)) return nullptr;
    auto [it, fresh] = types.try_emplace(name);
    if (fresh) order.push_back(name);
    return &it->second;
  }
  void literal(const drl::Literal& l) {
    if (l.kind() == drl::Literal::Kind::I64 && ints.size() < 24) ints.push_back(l.as_i64());
    if (l.kind() == drl::Literal::Kind::F64 && doubles.size() < 16) doubles.push_back(l.as_f64());
    if (l.kind() == drl::Literal::Kind::Str && strs.size() < 24) strs.push_back(l.as_str());
  }
};

// Bindings of one rule branch: `$x` to (type, field) for a field binding,
// `$p` to its type for a fact binding.
struct Scope {
  std::map<std::string, std::pair<std::string, std::string>> field_of;
  std::map<std::string, std::string> fact_of;
  std::set<std::string> numeric;  // accumulate results
};

void walk_cexpr(Program& pg, TypeInfo& t, const drl::CExpr& e) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, drl::CExpr::Cmp>) {
          if (!x.rhs.is_var()) {
            pg.literal(x.rhs.lit());
            t.hint(x.field, literal_kind(x.rhs.lit()));
          } else {
            t.hint(x.field, kNoKind);
          }
        } else if constexpr (std::is_same_v<X, drl::CExpr::Matches> || std::is_same_v<X, drl::CExpr::Contains>) {
          t.hint(x.field, kStr);
        } else if constexpr (std::is_same_v<X, drl::CExpr::In>) {
          int k = kNoKind;
          for (const drl::Literal& l : x.list) {
            pg.literal(l);
            if (k == kNoKind) k = literal_kind(l);
          }
          t.hint(x.field, k);
        } else if constexpr (std::is_same_v<X, drl::CExpr::And> || std::is_same_v<X, drl::CExpr::Or>) {
          for (const drl::CExpr& i : x.items) walk_cexpr(pg, t, i);
        } else {
          walk_cexpr(pg, t, *x.inner);
        }
      },
      e.v);
}

void walk_aexpr(Program& pg, TypeInfo& t, const drl::AExpr& e) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, drl::AExpr::Field>) {
          t.hint(x.name, kI64);
        } else if constexpr (std::is_same_v<X, drl::AExpr::Lit>) {
          pg.literal(x);
        } else if constexpr (std::is_same_v<X, drl::AExpr::Neg>) {
          walk_aexpr(pg, t, *x.inner);
        } else if constexpr (std::is_same_v<X, drl::AExpr::Bin>) {
          walk_aexpr(pg, t, *x.l);
          walk_aexpr(pg, t, *x.r);
        }
      },
      e.v);
}

void walk_constraints(Program& pg, const std::string& tname, const std::vector<drl::Constraint>& cs, Scope& sc) {
  TypeInfo* t = pg.type(tname);
  if (t == nullptr) return;
  for (const drl::Constraint& c : cs) {
    std::visit(
        [&](const auto& x) {
          using X = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<X, drl::Constraint::Bind>) {
            t->hint(x.field, kNoKind);
            sc.field_of[x.binding] = {tname, x.field};
          } else if constexpr (std::is_same_v<X, drl::Constraint::Cmp>) {
            if (x.rhs.is_var())
              if (auto it = sc.field_of.find(x.rhs.var()); it != sc.field_of.end())
                pg.links.push_back({{tname, x.field}, it->second});
            drl::CExpr e;
            e.v = x;
            walk_cexpr(pg, *t, e);
          } else if constexpr (std::is_same_v<X, drl::Constraint::Arith>) {
            walk_aexpr(pg, *t, x.lhs);
            walk_aexpr(pg, *t, x.rhs);
          } else if constexpr (std::is_same_v<X, drl::Constraint::Temporal>) {
            t->temporal = true;
            if (auto it = sc.fact_of.find(x.anchor); it != sc.fact_of.end())
              if (TypeInfo* a = pg.type(it->second)) a->temporal = true;
          } else if constexpr (std::is_same_v<X, drl::Constraint::Group>) {
            walk_cexpr(pg, *t, x.expr);
          } else {
            drl::CExpr e;
            e.v = x;
            walk_cexpr(pg, *t, e);
          }
        },
        c.v);
  }
}

void walk_pattern(Program& pg, const drl::Pattern& p, Scope& sc) {
  if (p.nested) {
    for (const drl::Pattern& n : *p.nested) walk_pattern(pg, n, sc);
    return;
  }
  if (p.query_args) {
    for (const drl::QArg& a : *p.query_args)
      if (a.kind() == drl::QArg::Kind::Lit) pg.literal(std::get<drl::QArg::Lit>(a.v));
    return;
  }
  if (p.binding && !p.acc) sc.fact_of[*p.binding] = p.type_name;
  walk_constraints(pg, p.type_name, p.constraints, sc);
  TypeInfo* t = pg.type(p.type_name);
  if (t == nullptr) return;
  if (p.entry_point) t->entry_points.insert(*p.entry_point);
  if (p.acc) {
    if (p.acc->window && p.acc->window->kind == drl::AccWindow::Kind::Time) t->temporal = true;
    if (p.acc->arg)
      if (auto it = sc.field_of.find(*p.acc->arg); it != sc.field_of.end() && it->second.first == p.type_name &&
                                                   p.acc->func != drl::AccFunc::CollectList &&
                                                   p.acc->func != drl::AccFunc::CollectSet)
        t->hint(it->second.second, kI64);
    sc.numeric.insert(p.acc->result);
  }
}

// The kind an action argument would have, where it can be told.
int rhs_kind(Program& pg, const drl::RhsExpr& e, const Scope& sc) {
  if (const auto* a = std::get_if<drl::RhsExpr::Arg>(&e.v)) {
    if (const auto* l = std::get_if<drl::RhsArg::Lit>(&a->v)) {
      pg.literal(*l);
      return literal_kind(*l);
    }
    std::optional<std::pair<std::string, std::string>> src;
    if (const auto* v = std::get_if<drl::RhsArg::Var>(&a->v)) {
      if (auto it = sc.field_of.find(v->name); it != sc.field_of.end()) src = it->second;
      if (sc.numeric.count(v->name)) return kI64;
    } else if (const auto* g = std::get_if<drl::RhsArg::Getter>(&a->v)) {
      if (auto it = sc.fact_of.find(g->var); it != sc.fact_of.end()) {
        if (TypeInfo* t = pg.type(it->second)) t->hint(g->field, kNoKind);
        src = std::make_pair(it->second, g->field);
      }
    }
    if (src)
      if (TypeInfo* t = pg.type(src->first)) {
        int i = t->field(src->second);
        return t->kinds[i];
      }
    return kNoKind;
  }
  if (const auto* n = std::get_if<drl::RhsExpr::Neg>(&e.v)) return rhs_kind(pg, *n->inner, sc);
  const auto& b = std::get<drl::RhsExpr::Bin>(e.v);
  int l = rhs_kind(pg, *b.l, sc), r = rhs_kind(pg, *b.r, sc);
  return l == kF64 || r == kF64 ? kF64 : l != kNoKind ? l : r;
}

Program learn(const drl::DrlFile& f) {
  Program pg;
  for (const drl::QueryDef& q : f.queries) pg.query_names.insert(q.name);
  for (const drl::QueryDef& q : f.queries) {
    std::vector<std::string> ptypes;
    for (const auto& [ty, name] : q.params) ptypes.push_back(ty);
    pg.queries.emplace_back(q.name, std::move(ptypes));
    for (const auto& branch : q.branches) {
      Scope sc;
      for (const drl::QElem& el : branch) {
        if (const auto* pat = std::get_if<drl::QElemBody::Pattern>(&el.body.v)) {
          if (el.binding) sc.fact_of[*el.binding] = el.name;
          walk_constraints(pg, el.name, pat->constraints, sc);
        } else {
          for (const drl::QArg& a : std::get<drl::QElemBody::Call>(el.body.v).args)
            if (a.kind() == drl::QArg::Kind::Lit) pg.literal(std::get<drl::QArg::Lit>(a.v));
        }
      }
    }
  }
  // Patterns first, so that action arguments can borrow the kinds their
  // sources got.
  std::vector<Scope> scopes(f.rules.size());
  for (std::size_t r = 0; r < f.rules.size(); ++r)
    for (const drl::Pattern& p : f.rules[r].patterns) walk_pattern(pg, p, scopes[r]);
  for (int pass = 0; pass < 3; ++pass)
    for (const auto& [a, b] : pg.links) {
      TypeInfo* ta = pg.type(a.first);
      TypeInfo* tb = pg.type(b.first);
      if (ta == nullptr || tb == nullptr || a.second == "this" || b.second == "this") continue;
      int& ka = ta->kinds[ta->field(a.second)];
      int& kb = tb->kinds[tb->field(b.second)];
      if (ka == kNoKind) ka = kb;
      if (kb == kNoKind) kb = ka;
    }
  for (std::size_t r = 0; r < f.rules.size(); ++r) {
    const Scope& sc = scopes[r];
    for (const drl::Action& a : f.rules[r].actions) {
      const std::string* tname = nullptr;
      const std::vector<drl::RhsExpr>* args = nullptr;
      if (const auto* i = std::get_if<drl::Action::Insert>(&a.v)) tname = &i->type_name, args = &i->args;
      if (const auto* i = std::get_if<drl::Action::InsertLogical>(&a.v)) tname = &i->type_name, args = &i->args;
      if (tname != nullptr) {
        std::vector<int> kinds;
        for (const drl::RhsExpr& e : *args) kinds.push_back(rhs_kind(pg, e, sc));
        TypeInfo* t = pg.type(*tname);
        if (t == nullptr) continue;
        t->arity = std::max(t->arity, args->size());
        while (t->fields.size() < t->arity) t->field("f" + std::to_string(t->fields.size()));
        for (std::size_t i = 0; i < kinds.size(); ++i)
          if (t->kinds[i] == kNoKind) t->kinds[i] = kinds[i];
      } else if (const auto* s = std::get_if<drl::Action::Set>(&a.v)) {
        int k = rhs_kind(pg, s->value, sc);
        if (auto it = sc.fact_of.find(s->var); it != sc.fact_of.end())
          if (TypeInfo* t = pg.type(it->second)) t->hint(s->field, k);
      }
    }
  }
  return pg;
}

FieldType field_type(int kind, Ctrl& c) {
  switch (kind) {
    case kI64: return FieldType::i64();
    case kF64: return FieldType::f64();
    case kStr: return FieldType::str();
    case kBool: return FieldType::boolean();
    case kDec: {
      uint8_t p = static_cast<uint8_t>(1 + c.below(38));
      return FieldType::dec(p, static_cast<uint8_t>(c.below(std::min<uint32_t>(p, 6) + 1u)));
    }
  }
  return FieldType::i64();
}

// A value for a field of type `ft`; sometimes of another kind (the engine
// converts or refuses it), sometimes null.
Value make_value(const Program& pg, FieldType ft, bool nullable, Ctrl& c, bool exact) {
  if (nullable && c.one_in(6)) return Value::null();
  int kind = int(ft.kind);
  if (!exact && c.one_in(16)) kind = int(c.below(5));
  switch (kind) {
    case kI64: {
      if (c.one_in(12)) return Value::i64(c.one_in(2) ? INT64_MIN : INT64_MAX);
      return Value::i64(c.pick(pg.ints));
    }
    case kF64: {
      switch (c.below(10)) {
        case 0: return Value::f64(__builtin_nan(""));
        case 1: return Value::f64(-0.0);
        case 2: return Value::f64(__builtin_inf());
        default: return Value::f64(c.pick(pg.doubles));
      }
    }
    case kStr: return Value::str(c.pick(pg.strs));
    case kBool: return Value::boolean(c.one_in(2));
    default: {
      static const varlox::store::i128 us[] = {0, 1, -1, 125, 99999, -100000, 123456789};
      uint8_t s = ft.is_dec() ? ft.s : static_cast<uint8_t>(c.below(4));
      if (!exact && c.one_in(4)) s = static_cast<uint8_t>(c.below(8));
      return Value::dec(us[c.below(7)], s);
    }
  }
}

struct Decl {
  std::string name;
  TypeSchema schema;
  std::optional<std::string> entry_point;  // a non-default one some rule names
  bool event = false;
  std::size_t ts = 0;
};

// SESSION_FUZZ_VERBOSE set: every refusal is printed (to see how far the
// seeds get).
bool verbose() {
  static const bool on = std::getenv("SESSION_FUZZ_VERBOSE") != nullptr;
  return on;
}

// What a run did, operation by operation: each outcome, the firings and the
// query answers. Two runs that must agree are compared by it.
std::string g_trail;

// Runs `op`; a refusal is fine, anything else is a finding.
template <class Op>
bool attempt(Engine& e, const char* what, Op&& op) {
  g_trail += what;
  try {
    op();
    g_trail += ": ok\n";
    if (verbose()) std::fprintf(stderr, "  %s: ok\n", what);
  } catch (const EngineError& err) {
    g_trail += ": " + err.message() + "\n";
    if (verbose()) std::fprintf(stderr, "  %s: refused: %s\n", what, err.message().c_str());
    if (err.message().empty()) finding(std::string(what) + ": a refusal with an empty message");
    if (e.health().fault_text) finding(std::string(what) + ": engine faulted: " + *e.health().fault_text);
    return false;
  } catch (const varlox::FireInterrupted& x) {
    g_trail += std::string(": ") + x.what() + "\n";
    if (verbose()) std::fprintf(stderr, "  %s: %s\n", what, x.what());
    // Stopped between two firings, the engine is whole; abandoned midway,
    // it takes nothing but reset.
    if (x.between_firings() ? (e.health().fault_text.has_value() || e.health().abandoned != varlox::engine::Abandon::None)
                            : e.health().abandoned != varlox::engine::Abandon::Interrupted)
      finding(std::string(what) + ": the engine's state does not match the interrupt");
    return false;
  } catch (const InternalFault& f) {
    finding(std::string(what) + ": internal fault: " + f.what());
  } catch (const std::bad_alloc&) {
    finding(std::string(what) + ": out of memory");
  } catch (const std::exception& x) {
    finding(std::string(what) + ": exception " + x.what());
  }
  if (e.health().fault_text) finding(std::string(what) + ": engine faulted: " + *e.health().fault_text);
  e.session_watch().kill_log.clear();
  return true;
}

// The interrupt hook of a fire that asks it to stop at the hook's
// `asks`-th question (the engine asks at every look at the clock when its
// intervals are zero).
struct StopAfter {
  uint32_t asks = 0;
  static bool stop(void* ctx) {
    auto* s = static_cast<StopAfter*>(ctx);
    if (s->asks == 0) return true;
    --s->asks;
    return false;
  }
};

class Run {
 public:
  Run(Engine& e, const Program& pg, const std::vector<Decl>& decls, Ctrl& c, bool interrupts)
      : e_(e), pg_(pg), decls_(decls), c_(c), interrupts_(interrupts) {}

  void insert_one(const Decl& d) {
    std::vector<std::pair<std::string, Value>> row;
    for (std::size_t i = 0; i < d.schema.fields.size(); ++i) {
      const auto& [name, ft] = d.schema.fields[i];
      Value v = (d.event && i == d.ts) ? Value::i64(int64_t(c_.below(8)) * 500)
                                       : make_value(pg_, ft, d.schema.is_nullable(i), c_, false);
      row.emplace_back(name, std::move(v));
    }
    if (c_.one_in(24) && !row.empty()) row.pop_back();  // a missing field
    std::optional<std::string_view> ep;
    if (d.entry_point && !c_.one_in(4)) ep = *d.entry_point;
    attempt(e_, "insert", [&] { e_.insert(d.name, std::move(row), ep); });
  }

  // The first batch through the columnar road (as a session's facts= do):
  // every cell already of its field's kind.
  void insert_columnar(const Decl& d, uint32_t rows) {
    auto tid = e_.fact_store().type_id(d.name);
    if (!tid || rows == 0) return;
    const std::size_t nf = d.schema.fields.size();
    std::vector<std::vector<Value>> cells(nf);
    for (std::size_t i = 0; i < nf; ++i)
      for (uint32_t r = 0; r < rows; ++r) {
        const FieldType ft = d.schema.fields[i].second;
        Value v = (d.event && i == d.ts) ? Value::i64(int64_t(r) * 1000)
                                         : make_value(pg_, ft, d.schema.is_nullable(i), c_, true);
        if (ft.is_dec() && v.is_dec()) v = Value::dec(v.as_dec().u, ft.s);
        cells[i].push_back(std::move(v));
      }
    std::vector<varlox::store::ColumnSource> cols(nf);
    for (std::size_t i = 0; i < nf; ++i) {
      cols[i].kind = varlox::store::ColumnSource::Kind::Values;
      cols[i].length = rows;
      cols[i].data = cells[i].data();
    }
    const int64_t step = e_.stages_in_bulk() ? rows : 1;
    for (int64_t b = 0; b < int64_t(rows); b += step)
      if (!attempt(e_, "insert_rows", [&] { e_.insert_rows(*tid, cols, b, std::min<int64_t>(b + step, rows)); }))
        return;
  }

  void fire() {
    // A limit the fire reaches is refused with the firings made so far
    // kept: small limits test that road, larger ones let rules run out.
    const uint64_t limit = c_.one_in(3) ? 1 + c_.below(8) : 20 + c_.below(200);
    StopAfter stop{c_.below(6)};
    if (interrupts_ && !c_.one_in(3)) e_.set_interrupt_hook({&StopAfter::stop, &stop});
    attempt(e_, "fire", [&] {
      std::vector<varlox::engine::Firing> fs;
      if (c_.one_in(2)) {
        fs = e_.fire_all(limit);
      } else {
        varlox::engine::FiringLog log = e_.fire(limit);
        for (std::size_t k = 0; k < log.size(); ++k) fs.push_back(e_.firing_views().firing(log, k));
      }
      for (const varlox::engine::Firing& f : fs) {
        g_trail += "  " + f.rule;
        for (const auto& v : f.facts) g_trail += " " + std::to_string(v.id.v);
        g_trail += "\n";
      }
    });
    e_.set_interrupt_hook({});
    if (c_.one_in(3)) {
      g_trail += "facts";
      for (const auto& v : e_.facts()) g_trail += " " + std::to_string(v.id.v);
      g_trail += "\n";
    }
  }

  // A live fact of a declared type, if any.
  std::optional<FactId> some_fact() {
    const auto& st = e_.fact_store();
    const uint32_t n = st.fact_count();
    if (n == 0) return std::nullopt;
    const uint32_t start = c_.below(n);
    for (uint32_t k = 0; k < n; ++k) {
      FactId f((start + k) % n);
      if (st.facts[f.v].type.v < decls_.size() && (st.facts[f.v].alive || c_.one_in(8))) return f;
    }
    return std::nullopt;
  }

  void update() {
    auto f = some_fact();
    if (!f) return;
    const Decl& d = decls_[e_.fact_store().facts[f->v].type.v];
    if (d.schema.fields.empty()) return;
    std::vector<std::pair<std::string, Value>> changes;
    const uint32_t n = 1 + c_.below(2);
    for (uint32_t k = 0; k < n; ++k) {
      const std::size_t i = c_.below(static_cast<uint32_t>(d.schema.fields.size()));
      const auto& [name, ft] = d.schema.fields[i];
      changes.emplace_back(c_.one_in(32) ? std::string("nofield") : name,
                           make_value(pg_, ft, d.schema.is_nullable(i), c_, false));
    }
    attempt(e_, "update", [&] { e_.update_fact(*f, std::move(changes)); });
  }

  void remove() {
    if (auto f = some_fact()) attempt(e_, "delete", [&] { e_.delete_fact(*f); });
  }

  void advance() {
    static const int64_t steps[] = {0, 1, 499, 500, 1000, 2001, 60000, 3600000};
    attempt(e_, "advance", [&] { e_.advance(steps[c_.below(8)]); });
  }

  void query(const std::pair<std::string, std::vector<std::string>>& q) {
    std::vector<std::optional<Value>> args;
    std::size_t n = q.second.size();
    if (c_.one_in(16)) n = c_.below(4);
    for (std::size_t i = 0; i < n; ++i) {
      if (c_.one_in(4)) {
        args.emplace_back(std::nullopt);
        continue;
      }
      const std::string& ty = i < q.second.size() ? q.second[i] : std::string("int");
      int kind = ty == "String" ? kStr
                 : ty == "double" || ty == "Double" || ty == "float" ? kF64
                 : ty == "boolean" || ty == "Boolean" ? kBool
                 : kI64;
      if (c_.one_in(8)) kind = int(c_.below(4));
      args.emplace_back(make_value(pg_, field_type(kind, c_), false, c_, true));
    }
    const std::string name = c_.one_in(32) ? q.first + "x" : q.first;
    attempt(e_, "query", [&] { g_trail += " " + std::to_string(e_.run_query(name, args).rows.size()); });
  }

  void round(bool first) {
    // The initial batch.
    for (std::size_t t = 0; t < decls_.size(); ++t) {
      const uint32_t n = c_.below(4);
      if (first && c_.one_in(3) && !decls_[t].entry_point)
        insert_columnar(decls_[t], n);
      else
        for (uint32_t k = 0; k < n; ++k) insert_one(decls_[t]);
    }
    fire();
    const bool events = std::any_of(decls_.begin(), decls_.end(), [](const Decl& d) { return d.event; });
    // Changes between fires, in an order the control bytes choose.
    const uint32_t ops = 2 + c_.below(5);
    for (uint32_t k = 0; k < ops; ++k) {
      switch (c_.below(events ? 5 : 4)) {
        case 0: update(); break;
        case 1: remove(); break;
        case 2:
          if (!decls_.empty()) insert_one(c_.pick(decls_));
          break;
        case 3:
          if (!pg_.queries.empty()) query(c_.pick(pg_.queries));
          break;
        case 4: advance(); break;
      }
    }
    update();
    remove();
    if (events) advance();
    fire();
    for (const auto& q : pg_.queries) query(q);
    if (c_.one_in(2)) fire();
  }

 private:
  Engine& e_;
  const Program& pg_;
  const std::vector<Decl>& decls_;
  Ctrl& c_;
  bool interrupts_;
};

uint64_t fnv(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char ch : s) h = (h ^ ch) * 1099511628211ull;
  return h;
}

// One whole session; `batch`: the first fire may prime the network in
// batches. True when the session got past compiling with no event type
// declared (where the batches can apply).
bool session(const uint8_t* data, std::size_t size, bool batch) {
  const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  const std::size_t text_len = nul ? std::size_t(nul - data) : size;
  const std::string_view text(reinterpret_cast<const char*>(data), text_len);
  const std::size_t rest = nul ? size - text_len - 1 : 0;
  Ctrl c(nul ? nul + 1 : data + size, rest, fnv(text));

  auto parsed = drl::parse_file(text);
  const auto* file = std::get_if<drl::DrlFile>(&parsed);
  if (file == nullptr) return false;  // the front end's own target covers refusals
  Program pg = learn(*file);

  // The types, in order of first mention; a few of the control bytes turn
  // field kinds the text does not tell, nullability and event declarations.
  std::vector<Decl> decls;
  for (const std::string& name : pg.order) {
    if (decls.size() >= 8) break;
    TypeInfo& t = pg.types.at(name);
    Decl d;
    d.name = name;
    d.schema.name = name;
    for (std::size_t i = 0; i < t.fields.size() && i < 12; ++i) {
      int k = t.kinds[i];
      // A field the text tells nothing of is mostly an integer (what most
      // rule programs compare and bind); now and then, any kind.
      if (k == kNoKind) k = c.one_in(3) ? int(c.below(5)) : kI64;
      if (c.one_in(16)) k = int(c.below(5));
      d.schema.fields.emplace_back(t.fields[i], field_type(k, c));
      if (c.one_in(6)) d.schema.nullable |= uint64_t(1) << i;
    }
    if (!t.entry_points.empty() && !c.one_in(4)) d.entry_point = *t.entry_points.begin();
    d.event = t.temporal ? !c.one_in(6) : c.one_in(5);
    if (d.event) {
      std::vector<std::size_t> i64s;
      for (std::size_t i = 0; i < d.schema.fields.size(); ++i)
        if (d.schema.fields[i].second.kind == FieldType::Kind::I64) i64s.push_back(i);
      if (i64s.empty() || c.one_in(3)) {
        d.schema.fields.emplace_back("ts", FieldType::i64());
        d.ts = d.schema.fields.size() - 1;
      } else {
        d.ts = c.pick(i64s);
      }
      d.schema.nullable &= ~(uint64_t(1) << d.ts);
    }
    decls.push_back(std::move(d));
  }

  std::vector<TypeSchema> schemas;
  for (const Decl& d : decls) {
    schemas.push_back(d.schema);
    if (verbose()) {
      std::fprintf(stderr, "type %s%s(", d.name.c_str(), d.event ? " (event)" : "");
      for (const auto& [n, ft] : d.schema.fields) std::fprintf(stderr, " %s:%d", n.c_str(), int(ft.kind));
      std::fprintf(stderr, " )\n");
    }
  }
  std::optional<Engine> engine;
  try {
    engine.emplace(std::move(schemas));
  } catch (const EngineError&) {
    return false;
  }
  Engine& e = *engine;
  for (Decl& d : decls) {
    if (!d.event) continue;
    std::optional<int64_t> expires;
    switch (c.below(4)) {
      case 0: expires = 0; break;
      case 1: expires = 1000; break;
      default: break;
    }
    std::optional<std::string_view> dur;
    for (std::size_t i = 0; i < d.schema.fields.size(); ++i)
      if (i != d.ts && d.schema.fields[i].second.kind == FieldType::Kind::I64 && c.one_in(4))
        dur = d.schema.fields[i].first;
    if (!attempt(e, "declare_event", [&] { e.declare_event(d.name, d.schema.fields[d.ts].first, expires, dur); }))
      d.event = false;
  }
  internals(e).prop.set_prime_batch(batch);
  if (!attempt(e, "add_rules_drl", [&] { e.add_rules_drl(text); })) return false;
  e.session_watch().record_kills = true;
  e.session_watch().kill_log.clear();

  // Now and then the fires are asked to stop early: zero intervals make
  // the engine ask its hook at every look at the clock and give up a
  // propagation as soon as a stop waits for a boundary.
  const bool interrupts = c.one_in(4);
  if (interrupts) e.set_interrupt_hook(varlox::InterruptHook{}, varlox::InterruptTiming{{}, {}, {}});

  Run run(e, pg, decls, c, interrupts);
  run.round(true);
  // A fire abandoned midway leaves only reset open.
  if (e.health().fault_text || c.one_in(3)) {
    attempt(e, "reset", [&] { e.reset(); });
    run.round(false);
  }
  return std::none_of(decls.begin(), decls.end(), [](const Decl& d) { return d.event; }) && !interrupts;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("VARLO_LINK_CHECK", "1", 1);
  // A rule cycle ends at this many agenda steps instead of the default
  // fifty million: a fuzz input must finish in milliseconds.
  setenv("VARLO_SPIN_GUARD", "20000", 1);
  return 0;
}

// The session runs with the first fire's batched priming, and where that
// can apply once more priming fact by fact: both must do exactly the same.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  g_trail.clear();
  if (!session(data, size, true)) return 0;
  std::string batched = std::move(g_trail);
  g_trail.clear();
  session(data, size, false);
  if (g_trail != batched) {
    std::fprintf(stderr, "--- batched priming:\n%s--- fact by fact:\n%s", batched.c_str(), g_trail.c_str());
    finding("the batched first priming and the priming fact by fact disagree");
  }
  return 0;
}
