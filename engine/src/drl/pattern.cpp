// Patterns, constraint slots, temporal slots, accumulate and groupby.
#include <limits>

#include "drl/ast_text.h"
#include "drl/parser.h"

namespace varlox::drl {

// Turns the tokens of one condition into a `Pattern`. `pattern` reads an optional `not` or
// `exists`, then hands over to the accumulate, groupby or query-call form, or reads a type with
// comma-separated slots through `constraint_slot`. Accumulate, groupby and `from collect` read
// their source by calling `pattern` again and then fold it into a single `Pattern` whose `acc`
// describes the aggregation, so the source does not survive as a separate node. The methods share
// the cursor `idx`: lookahead leaves it alone, and each reader stops just past its own text,
// except that a slot leaves its closing `,` or `)` to the caller.
bool cmp_op_of(const Tok& t, CmpOp& op);  // expr.cpp

namespace {

// Looks for slot bindings (`$x : field`), which live among the constraints; the binding of the
// whole pattern is `p.binding` and has to be tested separately.
bool has_bind(const Pattern& p) {
  for (const Constraint& c : p.constraints) {
    if (c.kind() == Constraint::Kind::Bind) return true;
  }
  return false;
}

// True when some `$x : field` slot of the pattern declares exactly `name`.
bool declares(const Pattern& p, const std::string& name) {
  for (const Constraint& c : p.constraints) {
    if (const auto* b = std::get_if<Constraint::Bind>(&c.v); b && b->binding == name) return true;
  }
  return false;
}

// Slot bindings are still allowed here: accumulate and groupby take their key and argument from
// them. Testing `acc` keeps one aggregation from being the source of another.
bool plain_unbound(const Pattern& p) { return !p.acc && p.kind == CeKind::Positive && !p.binding; }

// `-` is left out on purpose, since it may be the sign of a literal; `constraint_slot` decides
// that case from the neighbouring tokens.
bool is_arith_op(const Tok& t) {
  return t.kind == Tok::Kind::Sym && t.text.size() == 1 &&
         (t.text[0] == '%' || t.text[0] == '*' || t.text[0] == '+' || t.text[0] == '/');
}

// Accepted numbers of bounds per temporal operator, as a bit set over 0..4.
unsigned bound_counts(AllenOp op) {
  // Bit k set means k bounds are accepted. `1u << 2` demands exactly two, so `after[1s]` (bit 1)
  // is refused, and so is a bare `after` (bit 0). 0b10111 accepts 0, 1, 2 or 4 bounds but not 3.
  switch (op.code) {
    case AllenOp::After:
    case AllenOp::Before: return 1u << 2;
    case AllenOp::Coincides:
    case AllenOp::Overlaps:
    case AllenOp::OverlappedBy: return 0b111;
    case AllenOp::During:
    case AllenOp::Includes: return 0b10111;
    default: return 0b11;
  }
}

}  // namespace

Pattern Parser::pattern() {
  // Sources of accumulate, groupby and collect come back through here, so nested patterns count
  // against the nesting limit.
  Nest nest(*this);
  CeKind kind = CeKind::Positive;
  if (at_kw("not")) {
    ++idx;
    kind = CeKind::Not;
  } else if (at_kw("exists")) {
    ++idx;
    kind = CeKind::Exists;
  }
  const bool prefixed = kind != CeKind::Positive;
  if (prefixed && at_sym("(")) {
    throw perr(
        "CE groups inside not/exists are out of subset (P1c pending; bare `not T(...)` / "
        "`exists T(...)` only, D-031)");
  }

  // These keywords must be tested before `bound_name`, which would otherwise be given them as the
  // start of an ordinary pattern.
  if (at_kw("accumulate")) {
    if (prefixed) throw perr("not/exists over accumulate not in subset");
    return accumulate_pattern();
  }
  if (at_kw("groupby")) {
    if (prefixed) throw perr("not/exists over groupby not in subset");
    return groupby_pattern();
  }
  if (at_sym("?")) {
    if (prefixed) throw perr("?query CEs inside not/exists are out of subset (D-057)");
    ++idx;
    Pattern p;
    p.type_name = ident();
    expect_sym("(");
    if (at_sym(")")) {
      ++idx;
      // An engaged but empty list marks a query call without arguments; leaving `query_args` unset
      // would make `?q()` look like an ordinary type pattern.
      p.query_args.emplace();
    } else {
      p.query_args = query_call_args();
    }
    return p;
  }

  Pattern p;
  p.kind = kind;
  bound_name(p.binding, p.type_name);
  expect_sym("(");
  if (at_sym(")")) {
    ++idx;
  } else {
    p.constraints.reserve(4);
    while (true) {
      // The slot appends its constraints and leaves the separator, which the `next` below takes. A
      // slot must follow each comma, because `)` is tested only before the first one and after a
      // complete slot.
      constraint_slot(p.constraints);
      const Tok& t = next();
      if (t.is_sym(",")) continue;
      if (t.is_sym(")")) break;
      throw err_at_consumed("expected ',' or ')', got " + t.display());
    }
  }

  // `from` follows the closing parenthesis, so the pattern is complete by now. For `from collect`
  // it turns out to be the result pattern, and `lower_collect` takes it over.
  if (at_kw("from")) {
    ++idx;
    if (at_kw("entry-point")) {
      ++idx;
      const Tok& t = next();
      if (t.kind != Tok::Kind::StrLit) {
        throw err_at_consumed("entry-point name must be a string literal, got " + t.display());
      }
      p.entry_point = std::string(t.text);
    } else if (at_kw("collect")) {
      ++idx;
      return lower_collect(std::move(p), prefixed);
    } else {
      throw perr(
          "`from` is only supported as `from collect` or `from entry-point \"\xE2\x80\xA6\"` "
          "(D-038, item D)");
    }
  }

  // Checked last so that it also covers a prefixed pattern with an entry point. Both the binding
  // of the whole pattern and those of its slots are refused.
  if (prefixed && (p.binding || has_bind(p))) throw perr("bindings are not allowed in not/exists patterns");
  return p;
}

// `$l : List() from collect( Source(...) )` becomes a Collect aggregation over
// the source. The source's entry point and query arguments are kept on the
// result, so that the compiler sees (and can refuse) them rather than the
// front end silently dropping them.
Pattern Parser::lower_collect(Pattern result, bool prefixed) {
  // For `$l : List() from collect( Order(total > 10) )` the returned pattern has type `Order`, the
  // constraint on `total`, and an `acc` with function Collect and result `$l`. The list type is
  // checked and then dropped.
  if (prefixed) throw perr("not/exists over collect not in subset");
  const std::string& t = result.type_name;
  if (t != "List" && t != "ArrayList" && t != "Collection") {
    throw perr("collect result pattern must be List/ArrayList/Collection, got " + t);
  }
  if (!result.constraints.empty()) throw perr("constraints on the collect result pattern are not in subset");
  if (!result.binding) throw perr("collect result must be bound (`$l : List()`)");
  expect_sym("(");
  // A full recursive read, so the source may carry its own entry point; the checks after the
  // closing parenthesis then narrow down what is accepted.
  Pattern src = pattern();
  expect_sym(")");
  if (src.acc || src.kind != CeKind::Positive) throw perr("collect source must be a plain pattern");
  if (has_bind(src) || src.binding) throw perr("bindings inside a collect source are not in subset");
  for (const Constraint& c : src.constraints) {
    if (const auto* cmp = std::get_if<Constraint::Cmp>(&c.v); cmp && cmp->rhs.is_var()) {
      throw perr("variable references inside a collect source are not in subset (subnetwork, D-041)");
    }
  }
  Pattern out;
  out.type_name = std::move(src.type_name);
  out.constraints = std::move(src.constraints);
  out.entry_point = std::move(src.entry_point);
  out.query_args = std::move(src.query_args);
  AccSpec acc;
  acc.func = AccFunc::Collect;
  // The dereference relies on the check above that the result pattern is bound. The name moves
  // into `acc.result`, and `out.binding` stays unset.
  acc.result = std::move(*result.binding);
  out.acc = std::move(acc);
  return out;
}

std::vector<Constraint> Parser::constraint_slot() {
  std::vector<Constraint> out;
  constraint_slot(out);
  return out;
}

// Reads one slot and stops in front of its `,` or `)`, which the caller must consume. One slot can
// append several constraints, so callers cannot assume one per slot.
void Parser::constraint_slot(std::vector<Constraint>& out) {
  const size_t n = toks.size();
  const Tok* t0 = cur();

  // Classify the slot: arithmetic or not, by looking ahead without consuming.
  bool arith = false;
  if (t0) {
    const Tok* t1 = peek(1);
    // A leading operator settles the question at once. A leading `-` does so only before an
    // identifier; before a number it may be a sign, and the scan below goes on to look for other
    // evidence.
    if (is_arith_op(*t0) || (t0->is_sym("-") && t1 && t1->is_ident())) {
      arith = true;
    } else if (!t0->is_sym(")") && !t0->is_sym(",")) {
      // Tracks parentheses so that the scan ends with this slot: a `,` or `)` at depth 0 closes
      // it, while the commas inside `in (1, 2)` are passed over.
      int depth = t0->is_sym("(") ? 1 : 0;
      for (size_t j = idx + 1; j < n; ++j) {
        const Tok& t = toks[j];
        if (is_arith_op(t)) {
          arith = true;
          break;
        }
        if (t.is_sym("(")) {
          ++depth;
        } else if (t.is_sym(")")) {
          if (depth == 0) break;
          --depth;
        } else if (t.is_sym(",")) {
          if (depth == 0) break;
        } else if (t.is_sym("-")) {
          // A minus is subtraction when an operand stands before it, or when an identifier follows
          // it. `age - 1 > 3` is therefore arithmetic, while in `age > -1` the minus follows `>`
          // and precedes a number, so it counts as a sign.
          const Tok& before = toks[j - 1];
          const Tok* after = j + 1 < n ? &toks[j + 1] : nullptr;
          if (before.kind == Tok::Kind::Ident || before.kind == Tok::Kind::IntLit ||
              before.kind == Tok::Kind::FloatLit || before.is_sym(")") || (after && after->is_ident())) {
            arith = true;
            break;
          }
        }
      }
    }
  }

  std::optional<std::string> implicit;
  if (t0 && t0->is_dollar_ident()) {
    // Refused before anything is consumed, so the error points at the binding itself. This is
    // possible because the classification ran ahead of the cursor.
    if (arith) {
      throw perr(
          "a binding cannot carry an arithmetic restriction (D-291) \xE2\x80\x94 bind the field in its "
          "own slot and write the arithmetic as a separate constraint");
    }
    std::string binding = ident();
    expect_sym(":");
    std::string field = ident();
    // The field name is copied here because it may be needed again below as the implicit field.
    out.push_back(Constraint{Constraint::Bind{std::move(binding), field}});
    // `$a : age` is complete at this point. In `$a : age > 5` the rest is parsed with `age` as the
    // implicit field, so the slot yields the Bind followed by the comparison.
    if (at_sym(",") || at_sym(")")) return;
    implicit = std::move(field);
    arith = false;
  }

  if (at_kw("this")) {
    out.push_back(temporal_slot());
    return;
  }

  if (arith) {
    AExpr lhs = aexpr();
    CmpOp op{};
    const Tok& t = next();
    // `cmp_op_of` fills `op` as well as testing the token, so `op` is meaningful only once this
    // check has passed.
    if (!cmp_op_of(t, op)) {
      throw err_at_consumed("expected comparison operator in arithmetic constraint, got " + t.display());
    }
    AExpr rhs = aexpr();
    // Only peeks, because the separator belongs to the caller. `a + 1 > 3 && b > 2` stops here at
    // `&&` instead of being half read.
    if (!at_sym(",") && !at_sym(")")) {
      throw perr(
          "arithmetic comparisons are whole-slot constraints (D-291) \xE2\x80\x94 they do not compose "
          "with '&&'/'||'; write separate comma-joined constraints");
    }
    out.push_back(Constraint{Constraint::Arith{std::move(lhs), op, std::move(rhs)}});
    return;
  }

  // Expression slot: a top-level conjunction splits into one constraint per
  // operand; anything else is one constraint.
  CExpr e = cexpr_or(implicit);
  // Unwraps the simple kinds into their own constraint types and wraps anything else, such as a
  // disjunction, in a Group. `a > 1 && b > 2` gives two Cmp constraints, while `a > 1 || b > 2`
  // gives one Group. `qelem` relies on this when it refuses groups.
  auto convert = [&](CExpr&& x) {
    switch (x.kind()) {
      case CExpr::Kind::Cmp: out.push_back(Constraint{std::get<CExpr::Cmp>(std::move(x.v))}); break;
      case CExpr::Kind::Matches: out.push_back(Constraint{std::get<CExpr::Matches>(std::move(x.v))}); break;
      case CExpr::Kind::Contains: out.push_back(Constraint{std::get<CExpr::Contains>(std::move(x.v))}); break;
      case CExpr::Kind::In: out.push_back(Constraint{std::get<CExpr::In>(std::move(x.v))}); break;
      default: out.push_back(Constraint{Constraint::Group{std::move(x)}}); break;
    }
  };
  if (auto* a = std::get_if<CExpr::And>(&e.v)) {
    for (CExpr& x : a->items) convert(std::move(x));
  } else {
    convert(std::move(e));
  }
}

// Reads `this after[1s, 5s] $a`: the operator, optional bounds in milliseconds, and the anchor
// binding. Omitted brackets count as zero bounds, which some operators accept; empty brackets
// fail, since a duration must follow `[`.
Constraint Parser::temporal_slot() {
  ++idx;  // `this`
  const std::string word = ident();
  const AllenOp op = AllenOp::from_keyword(word);
  if (op == AllenOp::None) throw perr("expected a temporal operator following 'this', got " + word);
  std::vector<int64_t> bounds;
  if (at_sym("[")) {
    ++idx;
    while (true) {
      bounds.push_back(duration_ms());
      if (at_sym(",")) {
        ++idx;
        continue;
      }
      expect_sym("]");
      break;
    }
    // Must come before the bit test below, which shifts by the number of bounds: a long list would
    // otherwise shift past the width of the integer.
    if (bounds.size() > 4) {
      throw perr("operator " + word + " does not accept " + std::to_string(bounds.size()) + " parameter(s)");
    }
  }
  if (!(bound_counts(op) & (1u << bounds.size()))) {
    throw perr("operator " + word + " does not accept " + std::to_string(bounds.size()) + " parameter(s)");
  }
  std::string anchor = dollar_ident();
  return Constraint{Constraint::Temporal{op, std::move(bounds), std::move(anchor)}};
}

int64_t Parser::duration_ms() {
  const Tok& n = next();
  if (n.kind != Tok::Kind::IntLit) throw err_at_consumed("expected duration, got " + n.display());
  // Remembers where the number is, because once the unit is read the consumed token is the unit,
  // and the range error should point at the number.
  const size_t number_at = idx - 1;
  const Tok& unit = next();
  if (unit.is_ident("ms")) return n.i;
  if (unit.is_ident("s")) {
    // Seconds become milliseconds; a value whose milliseconds leave the
    // 64-bit range is refused rather than wrapped.
    if (n.i > std::numeric_limits<int64_t>::max() / 1000) {
      throw DrlError{"duration " + std::to_string(n.i) + "s is too large (the limit is " +
                         std::to_string(std::numeric_limits<int64_t>::max() / 1000) + "s)",
                     pos[number_at]};
    }
    return n.i * 1000;
  }
  throw err_at_consumed("expected ms/s unit, got " + unit.display());
}

// Reads `accumulate( Source(...) over window:time(5s) ; $r : sum($x) )`, where the window is
// optional. The result has the type and constraints of the source, with the aggregation in `acc`.
Pattern Parser::accumulate_pattern() {
  expect_kw("accumulate");
  expect_sym("(");
  Pattern src = pattern();
  if (!plain_unbound(src)) throw perr("accumulate source must be a plain unbound pattern");

  std::optional<AccWindow> window;
  if (at_kw("over")) {
    expect_kw("over");
    expect_kw("window");
    expect_sym(":");
    const std::string wkind = ident();
    expect_sym("(");
    if (wkind == "length") {
      const Tok& t = next();
      if (t.kind != Tok::Kind::IntLit) throw err_at_consumed("expected window length, got " + t.display());
      if (t.i == 0) throw perr("window:length(N) requires N >= 1 (N=0 throws in the oracle; D-184)");
      window = AccWindow{AccWindow::Kind::Length, t.i};
    } else if (wkind == "time") {
      window = AccWindow{AccWindow::Kind::Time, duration_ms()};
    } else {
      throw perr("unknown window kind " + debug_str(wkind) + " (window:time only)");
    }
    expect_sym(")");
  }

  // An entry point written directly after the source has already been read by `pattern`; this
  // handles one that follows the window.
  if (at_kw("from")) {
    ++idx;
    expect_kw("entry-point");
    const Tok& t = next();
    if (t.kind != Tok::Kind::StrLit) {
      throw err_at_consumed("entry-point name must be a string literal, got " + t.display());
    }
    src.entry_point = std::string(t.text);
  }

  expect_sym(";");
  AccSpec acc;
  acc.result = dollar_ident();
  expect_sym(":");
  const std::string fname = ident();
  static const std::pair<const char*, AccFunc> kFuncs[] = {
      {"sum", AccFunc::Sum},         {"count", AccFunc::Count},
      {"average", AccFunc::Average}, {"min", AccFunc::Min},
      {"max", AccFunc::Max},         {"collectList", AccFunc::CollectList},
      {"collectSet", AccFunc::CollectSet}, {"averageExact", AccFunc::AverageExact},
  };
  bool known = false;
  for (const auto& [name, f] : kFuncs) {
    if (fname == name) {
      acc.func = f;
      known = true;
    }
  }
  if (!known) {
    throw perr("accumulate function " + debug_str(fname) +
               " not in subset (built-ins only: sum/count/average/min/max/averageExact)");
  }
  expect_sym("(");
  // Only `count()` gets by without an argument. That is checked after the closing parentheses,
  // together with whether the source declares the binding.
  if (!at_sym(")")) acc.arg = dollar_ident();
  if (acc.func == AccFunc::AverageExact) {
    expect_sym(",");
    const Tok& s = next();
    // The upper limit also keeps the scale within the `uint8_t` it is cast to. Scale and mode are
    // both mandatory, as in `averageExact($x, 2, half_up)`.
    if (s.kind != Tok::Kind::IntLit || s.i > 38) {
      throw err_at_consumed("averageExact scale must be an int literal in 0..=38, got " + s.display());
    }
    acc.scale = static_cast<uint8_t>(s.i);
    expect_sym(",");
    const std::string word = ident();
    acc.mode = RoundMode::parse(word);
    if (acc.mode == RoundMode::Absent) {
      throw perr("averageExact mode " + debug_str(word) +
                 " \xE2\x80\x94 one of up/down/ceiling/floor/half_up/half_down/half_even "
                 "(java.math.RoundingMode, minus UNNECESSARY)");
    }
  }
  expect_sym(")");
  if (at_sym(",")) throw perr("multi-function accumulate not in subset");
  expect_sym(")");
  if (!acc.arg && acc.func != AccFunc::Count) throw perr(fname + " requires a bound argument");
  if (acc.arg && !declares(src, *acc.arg)) throw perr("unknown accumulate argument " + *acc.arg);

  // The source's query arguments (an accumulate over `?q(...)`) are kept so
  // that the compiler can see them.
  Pattern out;
  out.type_name = std::move(src.type_name);
  out.constraints = std::move(src.constraints);
  out.entry_point = std::move(src.entry_point);
  out.query_args = std::move(src.query_args);
  out.acc = std::move(acc);
  // `acc` has been moved from, so the window is stored through `out`.
  out.acc->window = window;
  return out;
}

// Reads `groupby( Source(...) ; $k ; $r : sum($x) )`. Unlike accumulate it has no window and no
// `averageExact`, and the key must be a slot binding of the source.
Pattern Parser::groupby_pattern() {
  expect_kw("groupby");
  expect_sym("(");
  Pattern src = pattern();
  if (!plain_unbound(src)) throw perr("groupby source must be a plain unbound pattern");
  expect_sym(";");
  AccSpec acc;
  acc.key = dollar_ident();
  if (!declares(src, *acc.key)) {
    throw perr("groupby key " + *acc.key + " must be a binding declared in the source pattern");
  }
  expect_sym(";");
  acc.result = dollar_ident();
  expect_sym(":");
  const std::string fname = ident();
  static const std::pair<const char*, AccFunc> kFuncs[] = {
      {"sum", AccFunc::Sum}, {"count", AccFunc::Count}, {"average", AccFunc::Average},
      {"min", AccFunc::Min}, {"max", AccFunc::Max},     {"collectList", AccFunc::CollectList},
      {"collectSet", AccFunc::CollectSet},
  };
  bool known = false;
  for (const auto& [name, f] : kFuncs) {
    if (fname == name) {
      acc.func = f;
      known = true;
    }
  }
  if (!known) throw perr("groupby function " + debug_str(fname) + " not in subset");
  expect_sym("(");
  if (!at_sym(")")) acc.arg = dollar_ident();
  expect_sym(")");
  expect_sym(")");
  if (!acc.arg && acc.func != AccFunc::Count) throw perr(fname + " requires a bound argument");
  if (acc.arg && !declares(src, *acc.arg)) {
    throw perr("groupby argument " + *acc.arg + " must be a binding declared in the source pattern");
  }
  // The source pattern itself becomes the result, so its constraints, entry point and query
  // arguments stay in place without being copied over one by one.
  src.acc = std::move(acc);
  src.kind = CeKind::Positive;
  return src;
}

}  // namespace varlox::drl
