/*
 * Writes syntax trees as text by recursion: a set of put overloads, one per node type, append to a
 * single output string, and each calls the overloads of its children. Names of fields, types and
 * variables are mostly written bare, while literals and free text go through the debug forms of
 * ast_text, which escape line feeds and so keep an item on one line. The dump functions for single
 * nodes wrap put through one(); the dump of a whole file merges rules and queries by their order
 * keys and ends each line with a line feed.
 */
#include "drl/dump.h"

#include "drl/ast_text.h"

#include <string>
#include <variant>

namespace varlox::drl {

namespace {

void put(std::string& o, const Literal& l) { o += to_debug(l); }

// The separator goes before each entry but the first, so an empty list gives [] and there is no
// trailing comma.
void put_list(std::string& o, const std::vector<Literal>& ls) {
  o += '[';
  for (size_t i = 0; i < ls.size(); ++i) {
    if (i) o += ", ";
    put(o, ls[i]);
  }
  o += ']';
}

void put(std::string& o, const FieldCmp& c) {
  o += "Cmp(" + c.field + " " + to_debug(c.op) + " ";
  // A variable stays bare and a literal carries its type, which tells the two apart: Cmp(age Gt
  // $x) against Cmp(age Gt I64(18)).
  if (c.rhs.is_var()) o += c.rhs.var();
  else put(o, c.rhs.lit());
  o += ')';
}

void put(std::string& o, const FieldIn& c) {
  o += c.negated ? "NotIn(" : "In(";
  o += c.field + " ";
  put_list(o, c.list);
  o += ')';
}

// Each case must fetch the alternative that matches kind(), since std::get throws on a mismatch.
void put(std::string& o, const CExpr& e) {
  switch (e.kind()) {
    case CExpr::Kind::Cmp: put(o, std::get<CExpr::Cmp>(e.v)); break;
    case CExpr::Kind::Matches: {
      const auto& m = std::get<CExpr::Matches>(e.v);
      o += "Matches(" + m.field + " " + debug_str(m.regex) + ")";
      break;
    }
    case CExpr::Kind::Contains: {
      const auto& m = std::get<CExpr::Contains>(e.v);
      o += "Contains(" + m.field + " " + debug_str(m.text) + ")";
      break;
    }
    case CExpr::Kind::In: put(o, std::get<CExpr::In>(e.v)); break;
    case CExpr::Kind::And:
    case CExpr::Kind::Or: {
      const bool is_and = e.kind() == CExpr::Kind::And;
      // Only the chosen branch of the conditional runs, which matters because the other std::get
      // would throw.
      const auto& items = is_and ? std::get<CExpr::And>(e.v).items : std::get<CExpr::Or>(e.v).items;
      o += is_and ? "And(" : "Or(";
      // Operands of one chain are siblings: a && b && c prints as And(a, b, c), whereas (a && b)
      // && c prints as And(And(a, b), c).
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) o += ", ";
        put(o, items[i]);
      }
      o += ')';
      break;
    }
    case CExpr::Kind::Not:
      o += "Not(";
      put(o, std::get<CExpr::Not>(e.v).inner.get());
      o += ')';
      break;
  }
}

// These must be declared ahead of put_arith. Ordinary name lookup in a template sees only what
// precedes its definition, and argument-dependent lookup does not reach into the unnamed
// namespace.
void put(std::string& o, const AExpr& e);
void put(std::string& o, const RhsExpr& e);

// The arithmetic nodes the left- and right-hand-side trees share: "Neg(x)"
// and "(l op r)".
template <class E>
void put_arith(std::string& o, const E& e) {
  // Any kind other than Neg and Bin writes nothing, so the callers handle their leaves themselves
  // and pass on just these two.
  if (e.kind() == E::Kind::Neg) {
    o += "Neg(";
    put(o, std::get<typename E::Neg>(e.v).inner.get());
    o += ')';
  } else if (e.kind() == E::Kind::Bin) {
    const auto& b = std::get<typename E::Bin>(e.v);
    // Parentheses are written around every binary node, so the grouping shows without precedence
    // rules: a + b * 2 gives (a + (b * I64(2))).
    o += '(';
    put(o, b.l.get());
    o += ' ';
    o += b.op;
    o += ' ';
    put(o, b.r.get());
    o += ')';
  }
}

void put(std::string& o, const AExpr& e) {
  switch (e.kind()) {
    case AExpr::Kind::Field: o += std::get<AExpr::Field>(e.v).name; break;
    // The parser keeps the leading $ in the name, which separates a variable from a field in the
    // output.
    case AExpr::Kind::Var: o += std::get<AExpr::Var>(e.v).name; break;
    case AExpr::Kind::Lit: put(o, std::get<AExpr::Lit>(e.v)); break;
    case AExpr::Kind::Neg:
    case AExpr::Kind::Bin: put_arith(o, e); break;
  }
}

void put(std::string& o, const QArg& a) {
  if (a.kind() == QArg::Kind::Var) o += std::get<QArg::Var>(a.v).name;
  else put(o, std::get<QArg::Lit>(a.v));
}

void put(std::string& o, const Constraint& c) {
  switch (c.kind()) {
    case Constraint::Kind::Bind: {
      const auto& b = std::get<Constraint::Bind>(c.v);
      o += "Bind(" + b.binding + " " + b.field + ")";
      break;
    }
    case Constraint::Kind::Cmp: put(o, std::get<Constraint::Cmp>(c.v)); break;
    case Constraint::Kind::Arith: {
      const auto& a = std::get<Constraint::Arith>(c.v);
      o += "Arith(";
      put(o, a.lhs);
      o += " " + to_debug(a.op) + " ";
      put(o, a.rhs);
      o += ')';
      break;
    }
    case Constraint::Kind::Matches: {
      const auto& m = std::get<Constraint::Matches>(c.v);
      o += "Matches(" + m.field + " " + debug_str(m.regex) + ")";
      break;
    }
    case Constraint::Kind::Contains: {
      const auto& m = std::get<Constraint::Contains>(c.v);
      o += "Contains(" + m.field + " " + debug_str(m.text) + ")";
      break;
    }
    case Constraint::Kind::In: put(o, std::get<Constraint::In>(c.v)); break;
    // Bounds are listed in stored order before the anchor, for example Temporal(After [0, 5] $e).
    case Constraint::Kind::Temporal: {
      const auto& t = std::get<Constraint::Temporal>(c.v);
      o += "Temporal(" + to_debug(t.op) + " [";
      for (size_t i = 0; i < t.bounds.size(); ++i) {
        if (i) o += ", ";
        o += std::to_string(t.bounds[i]);
      }
      o += "] " + t.anchor + ")";
      break;
    }
    // The wrapper marks an expression tree, so a comparison inside a group reads Group(Cmp(...))
    // and not plain Cmp(...).
    case Constraint::Kind::Group:
      o += "Group(";
      put(o, std::get<Constraint::Group>(c.v).expr);
      o += ')';
      break;
  }
}

void put(std::string& o, const Pattern& p) {
  // Positive is the ordinary case and is left unmarked; only Not and Exists get a prefix.
  if (p.kind != CeKind::Positive) o += to_debug(p.kind) + " ";
  if (p.binding) o += *p.binding + " : ";
  // The presence of the argument list decides, not its length: a call without arguments still
  // prints as ?name().
  if (p.query_args) {
    // A query call: ?name(args).
    o += "?" + p.type_name + "(";
    for (size_t i = 0; i < p.query_args->size(); ++i) {
      if (i) o += ", ";
      put(o, (*p.query_args)[i]);
    }
    o += ')';
  } else {
    o += p.type_name.empty() ? "<group>" : p.type_name;
    o += '(';
    for (size_t i = 0; i < p.constraints.size(); ++i) {
      if (i) o += ", ";
      put(o, p.constraints[i]);
    }
    o += ')';
  }
  if (p.entry_point) o += " entry-point " + debug_str(*p.entry_point);
  // Optional parts appear only when set, so adding a field here without such a test would change
  // every existing accumulate dump.
  if (p.acc) {
    const AccSpec& a = *p.acc;
    o += " acc{" + to_debug(a.func) + " result " + a.result;
    if (a.arg) o += " arg " + *a.arg;
    if (a.key) o += " key " + *a.key;
    if (a.window) {
      o += a.window->kind == AccWindow::Kind::Time ? " window time " : " window length ";
      o += std::to_string(a.window->value);
    }
    // Scale and mode are printed for AverageExact alone; for other functions their values do not
    // show up in the dump.
    if (a.func == AccFunc::AverageExact) o += " scale " + std::to_string(a.scale) + " mode " + to_debug(a.mode);
    o += '}';
  }
  // Recurses into whole patterns. They are separated by semicolons because commas already separate
  // the constraints within each one.
  if (p.nested) {
    o += " {";
    for (size_t i = 0; i < p.nested->size(); ++i) {
      if (i) o += "; ";
      put(o, (*p.nested)[i]);
    }
    o += '}';
  }
}

void put(std::string& o, const RhsExpr& e) {
  switch (e.kind()) {
    // Right-hand-side leaves use the debug form, so a variable prints as Var("$x") here but as
    // bare $x in left-hand-side arithmetic.
    case RhsExpr::Kind::Arg: o += to_debug(std::get<RhsExpr::Arg>(e.v)); break;
    case RhsExpr::Kind::Neg:
    case RhsExpr::Kind::Bin: put_arith(o, e); break;
  }
}

// The parentheses are written even without arguments, giving for example Insert Alarm().
void put_args(std::string& o, const std::vector<RhsExpr>& args) {
  o += '(';
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) o += ", ";
    put(o, args[i]);
  }
  o += ')';
}

void put(std::string& o, const Action& a) {
  switch (a.kind()) {
    case Action::Kind::Insert: {
      const auto& x = std::get<Action::Insert>(a.v);
      o += "Insert " + x.type_name;
      put_args(o, x.args);
      break;
    }
    case Action::Kind::InsertLogical: {
      const auto& x = std::get<Action::InsertLogical>(a.v);
      o += "InsertLogical " + x.type_name;
      put_args(o, x.args);
      break;
    }
    case Action::Kind::Set: {
      const auto& x = std::get<Action::Set>(a.v);
      // The target is bare and the value tagged, as in Set $p.age = Lit(I64(5)).
      o += "Set " + x.var + "." + x.field + " = ";
      put(o, x.value);
      break;
    }
    case Action::Kind::Update: o += "Update " + std::get<Action::Update>(a.v).var; break;
    case Action::Kind::Delete: o += "Delete " + std::get<Action::Delete>(a.v).var; break;
    case Action::Kind::SetFocus: o += "SetFocus " + debug_str(std::get<Action::SetFocus>(a.v).group); break;
  }
}

void put(std::string& o, const SalTerm& t) {
  if (t.kind() == SalTerm::Kind::Lit) o += std::to_string(std::get<int64_t>(t.v));
  else o += std::get<SalTerm::Var>(t.v).name;
}

void put(std::string& o, const SalienceSpec& s) {
  if (s.kind() == SalienceSpec::Kind::Int) {
    o += "Int(" + std::to_string(std::get<int64_t>(s.v)) + ")";
    return;
  }
  const auto& e = std::get<SalienceSpec::Expr>(s.v);
  o += "Expr(";
  put(o, e.first);
  // The expression holds at most one operator: either a single term, Expr($p), or two, Expr($p *
  // 2).
  if (e.rest) {
    o += ' ';
    o += e.rest->op;
    o += ' ';
    put(o, e.rest->second);
  }
  o += ')';
}

// Has to stay below the put overloads it serves, for the same lookup reason as put_arith.
template <class T>
std::string one(const T& x) {
  std::string o;
  put(o, x);
  return o;
}

}  // namespace

std::string dump(const Pattern& p) { return one(p); }
std::string dump(const CExpr& e) { return one(e); }
std::string dump(const AExpr& e) { return one(e); }
std::string dump(const RhsExpr& e) { return one(e); }
std::string dump(const Action& a) { return one(a); }

std::string dump(const DrlFile& f) {
  // Rules and queries interleaved in their shared definition order.
  std::string o;
  // Two-way merge that relies on each list already being in ascending key order; nothing is sorted
  // here. Rules with keys 0 and 2 and a query with key 1 come out as rule, query, rule.
  size_t r = 0, q = 0;
  while (r < f.rules.size() || q < f.queries.size()) {
    // The exhaustion tests come first because they guard the indexing after them. On equal keys
    // the strict comparison lets the query go first.
    const bool take_rule =
        q >= f.queries.size() || (r < f.rules.size() && f.rules[r].order_key < f.queries[q].order_key);
    if (take_rule) {
      const RuleDef& d = f.rules[r++];
      o += "rule " + debug_str(d.name) + " key " + std::to_string(d.order_key) + " decl " +
           std::to_string(d.decl_index) + " salience ";
      put(o, d.salience);
      if (d.agenda_group) o += " agenda-group " + debug_str(*d.agenda_group);
      if (d.no_loop) o += " no-loop";
      o += '\n';
      for (const Pattern& p : d.patterns) {
        o += "  when ";
        put(o, p);
        o += '\n';
      }
      for (const Action& a : d.actions) {
        o += "  then ";
        put(o, a);
        o += '\n';
      }
    } else {
      const QueryDef& d = f.queries[q++];
      o += "query " + debug_str(d.name) + " key " + std::to_string(d.order_key) + " params(";
      for (size_t i = 0; i < d.params.size(); ++i) {
        if (i) o += ", ";
        o += d.params[i].first + " " + d.params[i].second;
      }
      o += ")\n";
      for (size_t b = 0; b < d.branches.size(); ++b) {
        // Branches are numbered from 0, and a branch without elements still gets its line.
        o += "  branch " + std::to_string(b) + '\n';
        for (const QElem& e : d.branches[b]) {
          o += "    ";
          if (e.binding) o += *e.binding + " : ";
          o += e.name;
          // A call is marked by the word call, since both forms otherwise read as a name followed
          // by a parenthesised list.
          if (e.body.kind() == QElemBody::Kind::Call) {
            o += " call(";
            const auto& args = std::get<QElemBody::Call>(e.body.v).args;
            for (size_t i = 0; i < args.size(); ++i) {
              if (i) o += ", ";
              put(o, args[i]);
            }
            o += ")";
          } else {
            o += '(';
            const auto& cs = std::get<QElemBody::Pattern>(e.body.v).constraints;
            for (size_t i = 0; i < cs.size(); ++i) {
              if (i) o += ", ";
              put(o, cs[i]);
            }
            o += ')';
          }
          o += '\n';
        }
      }
    }
  }
  return o;
}

}  // namespace varlox::drl
