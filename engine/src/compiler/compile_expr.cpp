// Expression compilation: left-hand-side arithmetic (compile_aexpr),
// right-hand-side value expressions (compile_cexpr, compile_arg) and
// constraint groups (compile_gexpr), with their subset walls.
//
// Each compile_* call reads the rule's bindings from its CompileCtx and
// reports back through it what the pattern being compiled depends on: the
// own fields it reads (`read_mask`, which decides which updates reach the
// pattern), whether it reads another pattern's fact (a beta test, evaluated
// at the join instead of the alpha site) and the rendering `text`. The
// rendering goes into node-sharing keys and literal-pass signatures, so it
// must be the same text for the same expression every time.
//
// The arithmetic mode of an expression (32-bit int, 64-bit int, double) is
// fixed here from the operand types and never decided again at run time.
// An expression whose result the engine does not define (a null or a
// non-numeric operand inside arithmetic, a NULLABLE field operand, ...) is
// refused at compile time rather than given some meaning at run time.
#include <cmath>
#include <limits>
#include <string>

#include "drl/ast_text.h"
#include "compiler/compiled_rule.h"
#include "compiler/engine_error.h"
#include "values/regex_glue.h"
#include "compiler/rule_compiler.h"
#include "store/value_text.h"
#include "store/decimal.h"
#include "store/fact_store.h"
#include "store/fault.h"

namespace varlox::engine {

// Throws EngineError with the text "rule {rule}: {msg}" and so does not return. The compile
// functions rely on that: after a line such as "if (!f) wall(...)" they dereference f with no
// further test, so a version that returned would let them read an empty optional.
void rule_wall(std::string_view rule, std::string_view msg) {
  std::string m = "rule ";
  m += rule;
  m += ": ";
  m += msg;
  throw EngineError(std::move(m));
}

// Gives a parsed literal the engine value of the same kind. A written number comes out as i64 or
// f64 and not as a decimal; turning it into one for a decimal field is a separate step,
// lit_for_dec, which the callers take when the field asks for it.
Value lit_value(const drl::Literal& lit) {
  switch (lit.kind()) {
    case drl::Literal::Kind::I64: return Value::i64(lit.as_i64());
    case drl::Literal::Kind::F64: return Value::f64(lit.as_f64());
    case drl::Literal::Kind::Str: return Value::str(lit.as_str());
    case drl::Literal::Kind::Bool: return Value::boolean(lit.as_bool());
    case drl::Literal::Kind::Null: return Value::null();
  }
  return Value::null();
}

// Turns a numeric literal into a decimal, or returns nullopt when it has none. An integer gets
// scale 0 (7 becomes 7 with scale 0). A double goes through its display text instead of its binary
// value, so the decimal is the one that text spells. Strings, booleans and null give nullopt,
// which the callers turn into a refusal.
std::optional<Value> lit_for_dec(const Value& v) {
  if (const int64_t* i = v.if_i64()) return Value::dec(static_cast<store::i128>(*i), 0);
  if (const double* d = v.if_f64()) {
    // Infinities and NaN have no decimal form, so they are refused before their text reaches the
    // parser.
    if (!std::isfinite(*d)) return std::nullopt;
    std::optional<store::Dec> p = store::dec_parse(store::f64_display(*d));
    if (!p) return std::nullopt;
    return Value::dec(*p);
  }
  if (v.is_dec()) return v;
  return std::nullopt;
}

// Names the field type a literal counts as in the type checks. A decimal takes the full precision
// of 38 and keeps its own scale, so only the scale varies between decimal literals.
FieldType lit_type(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::I64: return FieldType::i64();
    case Value::Kind::F64: return FieldType::f64();
    case Value::Kind::Str: return FieldType::str();
    case Value::Kind::Bool: return FieldType::boolean();
    // Null has no type of its own and is reported as i64. Callers therefore have to deal with null
    // before they trust this answer; otherwise a null would pass as an integer operand.
    case Value::Kind::Null: return FieldType::i64();
    case Value::Kind::Dec: return FieldType::dec(38, v.as_dec().s);
  }
  return FieldType::i64();
}

int64_t trunc_sat(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  // The lower test is strict while the upper one is not: -2^63 is itself an int64 and may be cast,
  // whereas 2^63 is already one too large.
  if (x < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

// Appends text to a key with a backslash before each character found in stops. With stops ",)" the
// text "a,b" becomes "a\,b", so a comma inside the text can be told from a comma that separates
// parts of the key. Characters outside stops, the backslash included, go in unchanged.
void append_key_text(std::string& out, std::string_view text, std::string_view stops) {
  for (char c : text) {
    if (stops.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
}

const char* field_type_name(const FieldType& t) {
  switch (t.kind) {
    case FieldType::Kind::I64: return "i64";
    case FieldType::Kind::F64: return "f64";
    case FieldType::Kind::Str: return "String";
    case FieldType::Kind::Bool: return "bool";
    case FieldType::Kind::Dec: return "decimal";
  }
  return "?";
}

// Decides which operand types a field may be compared with, and throws if the pair is not allowed.
// An i64 field takes i64, f64 and decimal; an f64 field takes i64 and f64; a decimal field takes
// i64 and decimal; strings pair with strings under any operator; booleans pair with booleans under
// == and != alone. A literal for a decimal field must be converted by lit_for_dec first, or a
// written 2.5 arrives here as f64 and is refused.
void check_cmp_types(std::string_view rule, const FieldType& field, CmpOp op, const FieldType& other) {
  using K = FieldType::Kind;
  K f = field.kind;
  K o = other.kind;
  bool ok = false;
  // Chooses the message and nothing else: a decimal against a double is refused like any other
  // mismatch, but with its own wording.
  bool walled = false;
  switch (f) {
    case K::I64: ok = o == K::I64 || o == K::F64 || o == K::Dec; break;
    case K::F64:
      ok = o == K::I64 || o == K::F64;
      walled = o == K::Dec;
      break;
    case K::Str: ok = o == K::Str; break;
    case K::Bool: ok = o == K::Bool && (op == CmpOp::Eq || op == CmpOp::Ne); break;
    case K::Dec:
      ok = o == K::I64 || o == K::Dec;
      walled = o == K::F64;
      break;
  }
  if (ok) return;
  std::string m = "rule ";
  m += rule;
  if (walled) {
    m += ": decimal-vs-double comparison is WALLED (money never meets floats, D-097 ruling 4)";
  } else {
    m += ": constraint type mismatch (";
    store::debug_to(m, field);
    m += ' ';
    m += drl::to_debug(op);
    m += ' ';
    store::debug_to(m, other);
    m += ')';
  }
  throw EngineError(std::move(m));
}

namespace {

// Looks up a type's schema with both the list and the index checked. The result refers into the
// live schema list, so it must not be kept across a call that adds a schema.
const store::TypeSchema& schema_of(const CompileCtx& ctx, TypeId t) {
  check(ctx.schemas != nullptr, "compile context without types");
  const auto& schemas = *ctx.schemas;
  check(t.v < schemas.size(), "type id out of range");
  return schemas[t.v];
}

// Finds a field by a linear scan and returns its index, the number that read masks, key texts and
// compiled operands use for the field from then on.
std::optional<uint32_t> find_field(const store::TypeSchema& s, std::string_view name) {
  for (uint32_t i = 0; i < s.fields.size(); ++i)
    if (s.fields[i].first == name) return i;
  return std::nullopt;
}

// Maps a field type to its arithmetic mode. Strings and booleans would fall into the default and
// come out as Int, so compile_aexpr refuses them before it calls this.
NumKind kind_of_type(const FieldType& t) {
  switch (t.kind) {
    case FieldType::Kind::F64: return NumKind::Double;
    case FieldType::Kind::Dec: return NumKind::Decimal;
    default: return NumKind::Int;
  }
}

// The latest compiled pattern whose tuple position is `pos`.
const CompiledPattern* latest_at(const std::vector<CompiledPattern>& ps, uint32_t pos) {
  // The search runs from the back because positions are reused: the members of a group take
  // positions that the pattern after the group takes again. If a member sat at position 1 and the
  // next plain pattern does too, the later one is the one a surviving binding means. Patterns
  // without a position are skipped.
  for (auto it = ps.rbegin(); it != ps.rend(); ++it)
    if (it->pos && *it->pos == pos) return &*it;
  return nullptr;
}

// Records that the pattern being compiled reads its own field f. The mask has 64 bits and f is
// taken modulo 64, so field 65 sets bit 1 and shares it with field 1: a wide type may be told of
// an update it did not need, but it does not miss one. The first field noted is kept, since the
// finished test is filed under it.
void note_field(CompileCtx& ctx, uint32_t f) {
  ctx.read_mask |= uint64_t{1} << (f & 63);
  if (!ctx.first_own_field) ctx.first_own_field = f;
}

const char* str_or_bool(const FieldType& t) { return t.kind == FieldType::Kind::Str ? "String" : "bool"; }

}  // namespace

// Compiles one side of an arithmetic comparison from the leaves up and returns the tree with its
// numeric mode. On the way it appends to ctx.text and sets flags in ctx: reads_other,
// side_reads_binding and side_int_div. The last two describe a single side, so the caller clears
// them before it compiles the other one.
std::pair<AExprC, NumKind> compile_aexpr(CompileCtx& ctx, const drl::AExpr& e) {
  const store::TypeSchema& own = schema_of(ctx, ctx.type_id);
  auto wall = [&](const std::string& m) { rule_wall(ctx.rule_name, m); };
  switch (e.kind()) {
    case drl::AExpr::Kind::Field: {
      const std::string& name = std::get<drl::AExpr::Field>(e.v).name;
      // A not/exists pattern owns no tuple position. Refusing it here keeps the position default
      // of 0 used further down from pointing at some other pattern's fact.
      if (!ctx.positive)
        wall("arithmetic constraints inside not/exists patterns are out of subset (D-291) — match the fact positively");
      std::optional<uint32_t> f = find_field(own, name);
      if (!f) wall(own.name + " has no field " + name);
      const FieldType& ft = own.fields[*f].second;
      if (ft.kind == FieldType::Kind::Str || ft.kind == FieldType::Kind::Bool)
        wall(std::string("LHS arithmetic over a ") + str_or_bool(ft) + " field (" + name +
             ") is outside the subset — arithmetic is i64/f64/decimal only (D-291/D-309)");
      // The test is on the field's declaration and not on a value: arithmetic here has no outcome
      // for null, so a field that could hold one is refused even if it never does.
      if (own.is_nullable(*f))
        wall("LHS arithmetic over the NULLABLE field " + name +
             " is outside the subset — guard or fill the null upstream (D-097)");
      ctx.read_mask |= uint64_t{1} << (*f & 63);
      if (!ctx.first_own_field) ctx.first_own_field = *f;
      ctx.text += 'f';
      ctx.text += std::to_string(*f);
      return {AExprC::field_ref(ctx.own_pos.value_or(0), *f), kind_of_type(ft)};
    }
    case drl::AExpr::Kind::Var: {
      const std::string& name = std::get<drl::AExpr::Var>(e.v).name;
      auto it = ctx.scalars->find(name);
      if (it == ctx.scalars->end()) wall("unknown binding " + name + " (must be declared before use)");
      const ScalarBinding& b = it->second;
      if (b.type.kind == FieldType::Kind::Str || b.type.kind == FieldType::Kind::Bool)
        wall(std::string("LHS arithmetic over a ") + str_or_bool(b.type) + " binding (" + name +
             ") is outside the subset — arithmetic is i64/f64/decimal only (D-291/D-309)");
      // A binding made earlier in this same pattern is read from the fact under test, so it needs
      // no join. The pattern is not in ctx.patterns until it is finished, which is why its schema
      // is taken from own rather than looked up by position.
      bool own_binding = ctx.positive && ctx.own_pos && *ctx.own_pos == b.pos;
      const store::TypeSchema* src = &own;
      if (!own_binding) {
        ctx.reads_other = true;
        const CompiledPattern* p = latest_at(*ctx.patterns, b.pos);
        if (!p) wall("binding " + name + ": source pattern not found");
        src = &schema_of(ctx, p->type_id);
      }
      if (src->is_nullable(b.field))
        wall("LHS arithmetic over the NULLABLE binding " + name +
             " is outside the subset — guard or fill the null upstream (D-097)");
      ctx.side_reads_binding = true;
      ctx.text += 'v';
      ctx.text += name;
      ctx.text += '@';
      ctx.text += std::to_string(b.pos);
      ctx.text += '.';
      ctx.text += std::to_string(b.field);
      return {AExprC::field_ref(b.pos, b.field), kind_of_type(b.type)};
    }
    case drl::AExpr::Kind::Lit: {
      const drl::Literal& lit = std::get<drl::AExpr::Lit>(e.v);
      if (lit.kind() == drl::Literal::Kind::Null)
        wall("null inside LHS arithmetic — a computed operand cannot be null (D-097)");
      if (lit.kind() == drl::Literal::Kind::Str || lit.kind() == drl::Literal::Kind::Bool)
        wall("LHS arithmetic literal " + drl::to_debug(lit) + " is not numeric — arithmetic is i64/f64 only (D-291)");
      Value v = lit_value(lit);
      ctx.text += 'L';
      store::debug_to(ctx.text, v);
      NumKind k = v.is_i64() ? NumKind::Int : NumKind::Double;
      return {AExprC::literal(std::move(v)), k};
    }
    case drl::AExpr::Kind::Neg: {
      ctx.text += "-(";
      // Remembers whether this side had met an integer division before the operand is compiled. If
      // the flag turns on in between, the division lies inside the negation and is refused.
      bool before = ctx.side_int_div;
      auto [inner, k] = compile_aexpr(ctx, *std::get<drl::AExpr::Neg>(e.v).inner);
      ctx.text += ')';
      if (!before && ctx.side_int_div)
        wall("an integer division cannot compose into further arithmetic (D-290/D-291): the interpreted oracle carries the fractional quotient — restructure, or make an operand a double");
      return {AExprC::neg(std::move(inner), k), k};
    }
    case drl::AExpr::Kind::Bin: {
      const auto& b = std::get<drl::AExpr::Bin>(e.v);
      ctx.text += '(';
      // Lets an integer division stand only as the outermost operation of a side. For k/2 the flag
      // is set at the end of this case, after the check, so it passes. For k/2 + 1 the inner node
      // sets the flag, the outer one sees it go from false to true, and refuses.
      bool before = ctx.side_int_div;
      auto [l, lk] = compile_aexpr(ctx, *b.l);
      // The operator and the parentheses around the operands keep the grouping in the text, so
      // a-(b-c) and (a-b)-c render differently.
      ctx.text += b.op;
      auto [r, rk] = compile_aexpr(ctx, *b.r);
      ctx.text += ')';
      if (!before && ctx.side_int_div)
        wall("an integer division cannot compose into further arithmetic (D-290/D-291): the interpreted oracle carries the fractional quotient (k/2 + k/2 == 7 fires there, not in java) — restructure, or make an operand a double");
      // One decimal operand makes the node decimal. The other may be a decimal or an integer; a
      // double is refused, and so are / and %.
      if (lk == NumKind::Decimal || rk == NumKind::Decimal) {
        if (b.op == '/' || b.op == '%')
          wall(std::string("'") + b.op +
               "' on decimal operands is fenced (D-308): the oracle silently degrades decimal division/remainder to IEEE double — the exactness dies invisibly. Aggregate with sum/count, or compute the quotient outside the session.");
        if (lk == NumKind::Double || rk == NumKind::Double)
          wall("a double inside decimal arithmetic is fenced (D-308): the oracle coerces double literals RAW-BINARY (a written 3.30 is 3.2999999999999998…), silently poisoning equalities and boundaries. Use decimal fields and int literals.");
        ctx.text += 'D';
        return {AExprC::bin(b.op, NumKind::Decimal, std::move(l), std::move(r)), NumKind::Decimal};
      }
      // The mode belongs to this node alone: in (i*2)+1.5 over an integer field the product is
      // computed as integer and the sum as double.
      NumKind mode = (lk == NumKind::Double || rk == NumKind::Double) ? NumKind::Double : NumKind::Int;
      if (b.op == '%' && mode == NumKind::Double) wall("'%' over double operands is unprobed — out of subset (D-291)");
      if ((b.op == '/' || b.op == '%') && mode == NumKind::Int) {
        bool int_lit = r.kind == AExprC::Kind::Lit && r.lit.is_i64();
        if (!int_lit)
          wall(std::string("integer '") + b.op +
               "' needs a NONZERO INT LITERAL divisor (D-290/D-291): a field or binding divisor can be zero at runtime, where the oracle's two modes diverge (silent IEEE vs throw) — guard upstream or use a double operand");
        if (r.lit.as_i64() == 0)
          wall(std::string("'") + b.op +
               "' by the literal zero is fenced (D-290): the oracle's zero-divisor semantics sit on an async jit race — no divisor may be zero");
        // Set after the composition check above, so that it speaks to the enclosing node and to
        // the caller. The remainder does not set it, so k%2 + 1 is accepted.
        if (b.op == '/') ctx.side_int_div = true;
      }
      return {AExprC::bin(b.op, mode, std::move(l), std::move(r)), mode};
    }
  }
  fault("bad arithmetic expression");
}

// Compiles a single right-hand operand and reports its type without judging whether the type fits;
// that is left to compile_cexpr and value_for_field. A null literal comes back typed as i64, so
// both of them handle null before they call this. A scalar binding becomes a snap operand, a
// getter a field_ref one.
std::pair<CExpr, FieldType> compile_arg(CompileCtx& ctx, const drl::RhsArg& a) {
  switch (a.kind()) {
    case drl::RhsArg::Kind::Lit: {
      Value v = lit_value(std::get<drl::RhsArg::Lit>(a.v));
      FieldType t = lit_type(v);
      return {CExpr::literal(std::move(v)), t};
    }
    case drl::RhsArg::Kind::Var: {
      const std::string& name = std::get<drl::RhsArg::Var>(a.v).name;
      if (ctx.minmax_double && ctx.minmax_double->count(name))
        rule_wall(ctx.rule_name, name + ": min/max over double compiles nowhere (the oracle's Number typing, D-039)");
      auto it = ctx.scalars->find(name);
      if (it == ctx.scalars->end()) rule_wall(ctx.rule_name, "unknown binding " + name);
      return {CExpr::snap(it->second.pos, it->second.field), it->second.type};
    }
    case drl::RhsArg::Kind::Getter: {
      const auto& g = std::get<drl::RhsArg::Getter>(a.v);
      auto it = ctx.facts->find(g.var);
      if (it == ctx.facts->end()) rule_wall(ctx.rule_name, "unknown fact binding " + g.var);
      const store::TypeSchema& s = schema_of(ctx, it->second.type);
      std::optional<uint32_t> f = find_field(s, g.field);
      if (!f) rule_wall(ctx.rule_name, "no field " + g.field + " behind getter on " + g.var);
      return {CExpr::field_ref(it->second.pos, *f), s.fields[*f].second};
    }
  }
  fault("bad right-hand-side operand");
}

// Compiles a computed right-hand value and returns its mode: 0 for 32-bit integer, 1 for 64-bit
// integer, 2 for double. Unlike arithmetic on the left-hand side, decimals are refused here.
// value_for_field uses the mode to decide which fields may take the result.
std::pair<CExpr, uint8_t> compile_cexpr(CompileCtx& ctx, const drl::RhsExpr& e) {
  switch (e.kind()) {
    case drl::RhsExpr::Kind::Arg: {
      const drl::RhsArg& a = std::get<drl::RhsExpr::Arg>(e.v);
      if (a.kind() == drl::RhsArg::Kind::Lit &&
          std::get<drl::RhsArg::Lit>(a.v).kind() == drl::Literal::Kind::Null)
        rule_wall(ctx.rule_name, "null inside RHS arithmetic — a computed value cannot be null (D-097)");
      auto [ce, t] = compile_arg(ctx, a);
      if (t.kind == FieldType::Kind::Str || t.kind == FieldType::Kind::Bool || t.kind == FieldType::Kind::Dec) {
        const char* tn = t.kind == FieldType::Kind::Str ? "String" : t.kind == FieldType::Kind::Bool ? "bool" : "decimal";
        rule_wall(ctx.rule_name, std::string("RHS arithmetic over a ") + tn + " operand (" + drl::to_debug(a) +
                                     ") is outside the subset — arithmetic is i64/f64 only");
      }
      bool nullable = false;
      if (a.kind() == drl::RhsArg::Kind::Var) {
        const CompiledPattern* p = latest_at(*ctx.patterns, ce.pos);
        if (p) nullable = schema_of(ctx, p->type_id).is_nullable(ce.field);
      } else if (a.kind() == drl::RhsArg::Kind::Getter) {
        const auto& g = std::get<drl::RhsArg::Getter>(a.v);
        // The lookup by at() cannot fail: compile_arg has already resolved this fact binding or
        // thrown.
        nullable = schema_of(ctx, ctx.facts->at(g.var).type).is_nullable(ce.field);
      }
      if (nullable)
        rule_wall(ctx.rule_name, "RHS arithmetic over a NULLABLE field operand (" + drl::to_debug(a) +
                                     ") is outside the subset — guard or fill the null upstream (D-097)");
      uint8_t k;
      if (t.kind == FieldType::Kind::F64) {
        k = 2;
      } else if (ce.is_lit()) {
        // Null was refused above; an integer literal in the 32-bit range is
        // a 32-bit operand.
        int64_t x = ce.lit.as_i64();
        // So 5 is a 32-bit operand and 3000000000 a 64-bit one. A bound or fetched integer counts
        // as 64-bit whatever value it holds.
        k = (x >= INT32_MIN && x <= INT32_MAX) ? 0 : 1;
      } else {
        k = 1;
      }
      return {std::move(ce), k};
    }
    case drl::RhsExpr::Kind::Neg: {
      auto [inner, k] = compile_cexpr(ctx, *std::get<drl::RhsExpr::Neg>(e.v).inner);
      return {CExpr::neg(std::move(inner), k), k};
    }
    case drl::RhsExpr::Kind::Bin: {
      const auto& b = std::get<drl::RhsExpr::Bin>(e.v);
      auto [l, lk] = compile_cexpr(ctx, *b.l);
      auto [r, rk] = compile_cexpr(ctx, *b.r);
      // The wider operand decides: 5 + 7 is computed in mode 0, $x + 5 over an integer binding in
      // mode 1, and $x + 1.5 in mode 2.
      uint8_t k = (lk == 2 || rk == 2) ? 2 : (lk == 1 || rk == 1) ? 1 : 0;
      return {CExpr::bin(b.op, k, std::move(l), std::move(r)), k};
    }
  }
  fault("bad right-hand-side expression");
}

// Compiles a constraint group recursively. All levels share one context, so the read mask is the
// union over the leaves, and a single leaf that reads another pattern's fact makes the whole group
// a join-time test. Each leaf appends its text after its checks have passed; And, Or and Not wrap
// the texts of their members.
GExpr compile_gexpr(CompileCtx& ctx, const drl::CExpr& e) {
  const store::TypeSchema& own = schema_of(ctx, ctx.type_id);
  auto wall = [&](const std::string& m) { rule_wall(ctx.rule_name, m); };
  auto field_of = [&](const std::string& name) -> uint32_t {
    std::optional<uint32_t> f = find_field(own, name);
    if (!f) wall(own.name + " has no field " + name);
    note_field(ctx, *f);
    return *f;
  };
  GExpr g;
  switch (e.kind()) {
    case drl::CExpr::Kind::Cmp: {
      const drl::FieldCmp& c = std::get<drl::CExpr::Cmp>(e.v);
      uint32_t f = field_of(c.field);
      const FieldType& ft = own.fields[f].second;
      g.field = f;
      g.op = c.op;
      if (!c.rhs.is_var()) {
        const drl::Literal& lit = c.rhs.lit();
        if (lit.kind() == drl::Literal::Kind::Null) {
          if (c.op != CmpOp::Eq && c.op != CmpOp::Ne)
            wall("only ==/!= accept null (IS [NOT] NULL semantics, D-097); got " + drl::to_debug(c.op));
          if (!own.is_nullable(f))
            wall(own.name + " field is not nullable — null tests need a nullable field (D-097)");
          ctx.text += 'g';
          ctx.text += std::to_string(f);
          // The ending spells the negate flag: "isnullfalse" stands for == null and "isnulltrue"
          // for != null.
          ctx.text += c.op == CmpOp::Eq ? "isnullfalse" : "isnulltrue";
          g.kind = GExpr::Kind::IsNull;
          g.negate = c.op == CmpOp::Ne;
          return g;
        }
        Value v = lit_value(lit);
        FieldType vt = lit_type(v);
        // The conversion has to come before the type check. For a decimal field and a written 2.5,
        // the value is still f64 at this point and check_cmp_types would refuse it; once converted
        // it is compared as decimal with decimal.
        if (ft.is_dec()) {
          std::optional<Value> d = lit_for_dec(v);
          if (!d) wall("group literal " + store::debug(v) + " is not an exact decimal (D-098)");
          v = std::move(*d);
          vt = FieldType::dec(38, v.as_dec().s);
        }
        check_cmp_types(ctx.rule_name, ft, c.op, vt);
        ctx.text += 'g';
        ctx.text += std::to_string(f);
        ctx.text += drl::to_debug(c.op);
        store::debug_to(ctx.text, v);
        g.kind = GExpr::Kind::Cmp;
        g.operand = CExpr::literal(std::move(v));
        return g;
      }
      const std::string& name = c.rhs.var();
      if (ctx.minmax_double && ctx.minmax_double->count(name))
        wall(name + ": min/max over double is not comparable downstream (the oracle's Number typing, D-039)");
      auto it = ctx.scalars->find(name);
      if (it == ctx.scalars->end()) wall("unknown binding " + name + " (must be declared before use)");
      const ScalarBinding& b = it->second;
      check_cmp_types(ctx.rule_name, ft, c.op, b.type);
      // A binding counts as local only if this pattern owns the position it points to. In a
      // not/exists pattern, which has none, each binding makes the group depend on the left side.
      if (!(ctx.positive && ctx.own_pos && *ctx.own_pos == b.pos)) ctx.reads_other = true;
      ctx.text += 'g';
      ctx.text += std::to_string(f);
      ctx.text += drl::to_debug(c.op);
      ctx.text += name;
      ctx.text += '@';
      ctx.text += std::to_string(b.pos);
      ctx.text += '.';
      ctx.text += std::to_string(b.field);
      g.kind = GExpr::Kind::Cmp;
      g.operand = CExpr::field_ref(b.pos, b.field);
      return g;
    }
    case drl::CExpr::Kind::Matches: {
      const drl::FieldMatches& m = std::get<drl::CExpr::Matches>(e.v);
      uint32_t f = field_of(m.field);
      if (own.fields[f].second.kind != FieldType::Kind::Str)
        wall("matches requires a String field (subset wall), " + m.field + " is not");
      std::string err;
      // The expression is compiled once, here, so a malformed one stops the rule at compile time
      // with the text left in err. The source is kept beside the compiled form for the rendering.
      g.regex = compile_regex(m.regex, err);
      if (!g.regex) wall(err);
      ctx.text += 'g';
      ctx.text += std::to_string(f);
      ctx.text += 'm';
      // The user's text is escaped because it sits inside the group's own syntax: unescaped, a
      // pattern containing that syntax could render like a different group.
      append_key_text(ctx.text, m.regex, kGroupTextStops);
      g.kind = GExpr::Kind::Matches;
      g.field = f;
      g.text = m.regex;
      return g;
    }
    case drl::CExpr::Kind::Contains: {
      const drl::FieldContains& m = std::get<drl::CExpr::Contains>(e.v);
      uint32_t f = field_of(m.field);
      if (own.fields[f].second.kind != FieldType::Kind::Str)
        wall("contains requires a String field (subset wall), " + m.field + " is not");
      ctx.text += 'g';
      ctx.text += std::to_string(f);
      ctx.text += 'c';
      append_key_text(ctx.text, m.text, kGroupTextStops);
      g.kind = GExpr::Kind::Contains;
      g.field = f;
      g.text = m.text;
      return g;
    }
    case drl::CExpr::Kind::In: {
      const drl::FieldIn& in = std::get<drl::CExpr::In>(e.v);
      uint32_t f = field_of(in.field);
      const FieldType& ft = own.fields[f].second;
      for (const drl::Literal& lit : in.list) {
        Value v = lit_value(lit);
        // A null member skips the type check and stays in the list. Literals are not converted for
        // a decimal field here, so in such a list an integer passes while 1.5 is refused as a
        // double.
        if (!v.is_null()) check_cmp_types(ctx.rule_name, ft, CmpOp::Eq, lit_type(v));
        g.values.push_back(std::move(v));
      }
      ctx.text += 'g';
      ctx.text += std::to_string(f);
      ctx.text += "in";
      ctx.text += in.negated ? "true" : "false";
      store::debug_to(ctx.text, g.values);
      g.kind = GExpr::Kind::In;
      g.field = f;
      g.negate = in.negated;
      return g;
    }
    case drl::CExpr::Kind::And:
    case drl::CExpr::Kind::Or: {
      bool is_and = e.kind() == drl::CExpr::Kind::And;
      // And and Or are separate alternatives of the variant with the same member list, so one path
      // serves both; asking for the alternative that is not held would throw.
      const auto& items = is_and ? std::get<drl::CExpr::And>(e.v).items : std::get<drl::CExpr::Or>(e.v).items;
      ctx.text += is_and ? "gAnd(" : "gOr(";
      // Members are rendered in source order with no separator, each opening with its own "g". Two
      // groups with the same members in another order therefore get different texts.
      for (const drl::CExpr& it : items) g.items.push_back(compile_gexpr(ctx, it));
      ctx.text += ')';
      g.kind = is_and ? GExpr::Kind::And : GExpr::Kind::Or;
      return g;
    }
    case drl::CExpr::Kind::Not: {
      ctx.text += "gNot(";
      g.items.push_back(compile_gexpr(ctx, *std::get<drl::CExpr::Not>(e.v).inner));
      ctx.text += ')';
      g.kind = GExpr::Kind::Not;
      return g;
    }
  }
  fault("bad constraint expression");
}

}  // namespace varlox::engine
