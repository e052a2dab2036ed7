/*
 * Builds expression nodes and prints them back in the Python builders' notation. Each factory gets
 * a node of its kind from make, fills the fields that kind uses and takes ownership of the
 * children; render walks the finished tree from the root, appending to one string. Operator names
 * and symbols come from tables indexed by the enum value, so the order of their entries must
 * follow UnOp and BinOp exactly.
 */
#include "expr/ex.h"

#include "expr/text.h"

namespace varlox::expr {

std::string_view dt_name(Dt t) {
  switch (t) {
    case Dt::I64: return "i64";
    case Dt::F64: return "f64";
    case Dt::Bool: return "bool";
    case Dt::Utf8: return "utf8";
  }
  // Reached only by a value outside the enum.
  return "?";
}

std::string_view unop_name(UnOp op) {
  static constexpr std::string_view names[] = {
      "neg", "not", "is_null", "is_not_null", "abs", "floor", "ceil",
      "sqrt", "str_len", "sin", "cos", "tan", "asin", "acos", "atan",
      "ln", "log10", "exp", "degrees", "radians"};
  // The index is not bounds-checked: a new UnOp needs an entry here and in kUnaryTemplate, at the
  // same position.
  return names[static_cast<int>(op)];
}

std::string_view binop_name(BinOp op) {
  static constexpr std::string_view names[] = {
      "add", "sub", "mul", "div", "floordiv", "rem", "pow", "eq", "neq",
      "lt", "lt_eq", "gt", "gt_eq", "and", "or", "str_contains",
      "str_starts_with", "str_ends_with", "concat", "fill_null"};
  return names[static_cast<int>(op)];
}

namespace {
// Fields a kind does not use keep their defaults, so un reads Neg even on a column node; look at
// kind before reading any of them.
ExPtr make(Ex::Kind k) {
  auto e = std::make_unique<Ex>();
  e->kind = k;
  return e;
}
}  // namespace

ExPtr Ex::col(std::string name) {
  auto e = make(Ex::Kind::Col);
  e->text = std::move(name);
  return e;
}
ExPtr Ex::literal(Lit v) {
  auto e = make(Ex::Kind::Lit);
  e->lit = std::move(v);
  return e;
}
ExPtr Ex::unary(UnOp op, ExPtr x) {
  auto e = make(Ex::Kind::Unary);
  e->un = op;
  e->a = std::move(x);
  return e;
}
ExPtr Ex::binary(BinOp op, ExPtr l, ExPtr r) {
  auto e = make(Ex::Kind::Binary);
  e->bin = op;
  e->a = std::move(l);
  e->b = std::move(r);
  return e;
}
// The else value f ends up in the child named c.
ExPtr Ex::if_else(ExPtr c, ExPtr t, ExPtr f) {
  auto e = make(Ex::Kind::IfElse);
  e->a = std::move(c);
  e->b = std::move(t);
  e->c = std::move(f);
  return e;
}
ExPtr Ex::cast(ExPtr x, bool to_f64) {
  auto e = make(Ex::Kind::Cast);
  e->to_f64 = to_f64;
  e->a = std::move(x);
  return e;
}
ExPtr Ex::round(ExPtr x, int32_t ndigits) {
  auto e = make(Ex::Kind::Round);
  e->ndigits = ndigits;
  e->a = std::move(x);
  return e;
}
// The pattern goes into text, the same field that holds the name on a Col node; kind tells the two
// uses apart.
ExPtr Ex::regex(ExPtr x, std::string pattern, bool full) {
  auto e = make(Ex::Kind::Regex);
  e->text = std::move(pattern);
  e->full = full;
  e->a = std::move(x);
  return e;
}

namespace {

// The first two entries are prefixes that open a parenthesis, which render_into closes; the others
// are suffixes put after the operand.
constexpr std::string_view kUnaryTemplate[] = {
    "(-", "(~", ".is_null()", ".is_not_null()", ".abs()", ".floor()", ".ceil()",
    ".sqrt()", ".str_len()", ".sin()", ".cos()", ".tan()", ".asin()", ".acos()",
    ".atan()", ".ln()", ".log10()", ".exp()", ".degrees()", ".radians()"};

constexpr std::string_view kBinarySymbol[] = {
    "+", "-", "*", "/", "//", "%", "**", "==", "!=", "<", "<=", ">", ">=", "&", "|",
    ".str_contains", ".str_starts_with", ".str_ends_with", ".concat", ".fill_null"};

// Recurses once per tree level and dereferences children without a null test, so a node must have
// every child its kind calls for.
void render_into(const Ex& e, std::string& out) {
  switch (e.kind) {
    case Ex::Kind::Col:
      out += "col(";
      out += quoted(e.text);
      out += ')';
      return;
    case Ex::Kind::Lit:
      if (auto* i = std::get_if<int64_t>(&e.lit)) out += std::to_string(*i);
      else if (auto* d = std::get_if<double>(&e.lit)) out += f64_repr(*d);
      else if (auto* b = std::get_if<bool>(&e.lit)) out += *b ? "True" : "False";
      else out += quoted(std::get<std::string>(e.lit));
      return;
    case Ex::Kind::Unary: {
      auto t = kUnaryTemplate[static_cast<int>(e.un)];
      if (e.un == UnOp::Neg || e.un == UnOp::Not) {
        out += t;
        render_into(*e.a, out);
        out += ')';
      } else {
        render_into(*e.a, out);
        out += t;
      }
      return;
    }
    case Ex::Kind::Binary: {
      int code = static_cast<int>(e.bin);
      // Codes up to Or (14) are infix and always parenthesized, so no precedence rules are needed.
      // From StrContains (15) on, the left operand becomes the receiver of a method call, as in
      // col("s").str_contains("x").
      if (code <= static_cast<int>(BinOp::Or)) {
        out += '(';
        render_into(*e.a, out);
        out += ' ';
        out += kBinarySymbol[code];
        out += ' ';
        render_into(*e.b, out);
        out += ')';
      } else {
        render_into(*e.a, out);
        out += kBinarySymbol[code];
        out += '(';
        render_into(*e.b, out);
        out += ')';
      }
      return;
    }
    case Ex::Kind::IfElse:
      out += "if_else(";
      render_into(*e.a, out);
      out += ", ";
      render_into(*e.b, out);
      out += ", ";
      render_into(*e.c, out);
      out += ')';
      return;
    case Ex::Kind::Cast:
      render_into(*e.a, out);
      out += e.to_f64 ? ".cast(\"f64\")" : ".cast(\"i64\")";
      return;
    case Ex::Kind::Round:
      render_into(*e.a, out);
      out += ".round(";
      out += std::to_string(e.ndigits);
      out += ')';
      return;
    case Ex::Kind::Regex:
      render_into(*e.a, out);
      out += e.full ? ".regexp_full_match(" : ".regexp_matches(";
      out += quoted(e.text);
      out += ')';
      return;
  }
}

}  // namespace

std::string render(const Ex& e) {
  std::string out;
  render_into(e, out);
  return out;
}

}  // namespace varlox::expr
