/*
 * Works out the result type of an expression tree by recursion, and raises an error at the first
 * node whose operands do not fit. Column types come from the table context and literal types from
 * the stored value; each operator node then combines the types of its children. No data is read,
 * so a refusal depends only on types and on the node's own settings. Kernels can rely on these
 * rules, for example that a predicate built from `&` has boolean operands.
 */
#include "expr/check.h"

#include "expr/error.h"

namespace varlox::expr {

// Renders the refusing node rather than the whole tree, so the message points at the subexpression
// at fault. Callers have no return after it and depend on it never coming back.
void type_err(std::string_view ctx, const Ex& node, std::string_view message) {
  std::string t(ctx);
  t += ": in ";
  t += render(node);
  t += " \xE2\x80\x94 ";
  t += message;
  type_error(std::move(t));
}

namespace {

// Both arguments must already be known to be numeric: a Bool or Utf8 passed here would come out as
// F64.
Dt join(Dt a, Dt b) { return a == Dt::I64 && b == Dt::I64 ? Dt::I64 : Dt::F64; }

// Builds pre + name of `a` + mid + name of `b` + post. Callers whose text ends in a bracket or
// hint pass `mid` explicitly to reach `post`.
std::string two(std::string_view pre, Dt a, Dt b, std::string_view mid = " and ",
                std::string_view post = "") {
  std::string s(pre);
  s += dt_name(a);
  s += mid;
  s += dt_name(b);
  s += post;
  return s;
}

Dt check_unary(std::string_view ctx, const Ex& n, Dt x) {
  switch (n.un) {
    case UnOp::Neg:
    case UnOp::Abs:
    case UnOp::Floor:
    case UnOp::Ceil:
      if (!is_numeric(x)) type_err(ctx, n, std::string("needs a numeric operand, got ") + std::string(dt_name(x)));
      // The operand's type is kept, so floor of an i64 stays i64 and floor of an f64 stays f64.
      return x;
    case UnOp::Not:
      if (x != Dt::Bool) type_err(ctx, n, std::string("~ needs a boolean operand, got ") + std::string(dt_name(x)));
      return Dt::Bool;
    case UnOp::IsNull:
    case UnOp::IsNotNull:
      return Dt::Bool;
    case UnOp::StrLen:
      if (x != Dt::Utf8) type_err(ctx, n, std::string(".str_len() needs a utf8 operand, got ") + std::string(dt_name(x)));
      return Dt::I64;
    // A unary operator added without its own case lands here and is typed as numeric in, f64 out.
    default:  // the math ops
      if (!is_numeric(x)) type_err(ctx, n, std::string("needs a numeric operand, got ") + std::string(dt_name(x)));
      return Dt::F64;
  }
}

Dt check_binary(std::string_view ctx, const Ex& n, Dt a, Dt b) {
  bool num = is_numeric(a) && is_numeric(b);
  switch (n.bin) {
    case BinOp::Add:
    case BinOp::Sub:
    case BinOp::Mul:
    case BinOp::Rem:
      if (!num) {
        std::string hint = n.bin == BinOp::Add && (a == Dt::Utf8 || b == Dt::Utf8)
                               ? " (use .concat() for strings)" : "";
        type_err(ctx, n, two("cannot apply to ", a, b, " and ", hint));
      }
      return join(a, b);
    case BinOp::Div:
    case BinOp::Pow:
      if (!num) type_err(ctx, n, two("cannot apply to ", a, b));
      // Two i64 operands also give f64 here; integer division has its own operator below.
      return Dt::F64;
    case BinOp::FloorDiv:
      if (a != Dt::I64 || b != Dt::I64)
        type_err(ctx, n, two("// is integer-only (got ", a, b, " and ",
                             ") \xE2\x80\x94 use / and .floor() for float floor division"));
      return Dt::I64;
    case BinOp::Eq:
    case BinOp::Neq:
      if (!(num || (a == b && (a == Dt::Bool || a == Dt::Utf8))))
        type_err(ctx, n, two("cannot compare ", a, b));
      return Dt::Bool;
    case BinOp::Lt:
    case BinOp::LtEq:
    case BinOp::Gt:
    case BinOp::GtEq:
      // Tested before the general rule so that two booleans get the more helpful message.
      if (a == Dt::Bool && b == Dt::Bool)
        type_err(ctx, n, "booleans have no order \xE2\x80\x94 use == or !=");
      if (!(num || (a == Dt::Utf8 && b == Dt::Utf8))) type_err(ctx, n, two("cannot compare ", a, b));
      return Dt::Bool;
    case BinOp::And:
    case BinOp::Or:
      if (a != Dt::Bool || b != Dt::Bool)
        type_err(ctx, n, two("& and | need boolean operands (got ", a, b, " and ",
                             ") \xE2\x80\x94 did a comparison lose a parenthesis?"));
      return Dt::Bool;
    case BinOp::StrContains:
    case BinOp::StrStartsWith:
    case BinOp::StrEndsWith:
      if (a != Dt::Utf8 || b != Dt::Utf8) type_err(ctx, n, two("needs utf8 operands, got ", a, b));
      return Dt::Bool;
    case BinOp::Concat:
      if (a != Dt::Utf8 || b != Dt::Utf8) type_err(ctx, n, two(".concat() needs utf8 operands, got ", a, b));
      return Dt::Utf8;
    case BinOp::FillNull:
      if (num) return join(a, b);
      // The types are passed in reverse because the text names the replacement (`b`) before the
      // column it fills (`a`).
      if (a != b) type_err(ctx, n, two(".fill_null() replacement type ", b, a, " does not match "));
      return a;
  }
  return a;
}

}  // namespace

Dt check(std::string_view ctx, const Ex& n, const Ctx& cols) {
  switch (n.kind) {
    case Ex::Kind::Col:
      return cols.types[cols.lookup(ctx, n.text)];
    case Ex::Kind::Lit:
      // The numbers follow the order of the literal variant's alternatives; reordering those would
      // change types here without a compile error.
      switch (n.lit.index()) {
        case 0: return Dt::I64;
        case 1: return Dt::F64;
        case 2: return Dt::Bool;
        default: return Dt::Utf8;
      }
    case Ex::Kind::Unary:
      return check_unary(ctx, n, check(ctx, *n.a, cols));
    case Ex::Kind::Binary: {
      // Two separate statements fix the order: as arguments of one call, C++ could check the right
      // side first and report its error instead.
      Dt a = check(ctx, *n.a, cols);
      Dt b = check(ctx, *n.b, cols);
      return check_binary(ctx, n, a, b);
    }
    case Ex::Kind::IfElse: {
      Dt c = check(ctx, *n.a, cols);
      if (c != Dt::Bool)
        type_err(ctx, n, std::string("if_else condition must be boolean, got ") + std::string(dt_name(c)));
      Dt t = check(ctx, *n.b, cols);
      Dt e = check(ctx, *n.c, cols);
      // Mixed numeric branches widen, so an i64 branch beside an f64 one makes the whole result
      // f64.
      if (is_numeric(t) && is_numeric(e)) return join(t, e);
      if (t != e) type_err(ctx, n, two("if_else branches must match, got ", t, e));
      return t;
    }
    case Ex::Kind::Cast: {
      Dt x = check(ctx, *n.a, cols);
      if (!is_numeric(x))
        type_err(ctx, n, std::string(".cast() from ") + std::string(dt_name(x)) +
                             " is outside the v1 subset (numeric only)");
      return n.to_f64 ? Dt::F64 : Dt::I64;
    }
    case Ex::Kind::Round: {
      Dt x = check(ctx, *n.a, cols);
      // An f64 takes any digit count, while an i64 is accepted only with 0 digits, where its type
      // is unchanged.
      if (x == Dt::F64) return x;
      if (x == Dt::I64) {
        if (n.ndigits != 0)
          type_err(ctx, n, ".round(ndigits=" + std::to_string(n.ndigits) +
                               ") on i64 is outside v1 \xE2\x80\x94 .cast(\"f64\") first");
        return x;
      }
      type_err(ctx, n, std::string("needs a numeric operand, got ") + std::string(dt_name(x)));
    }
    case Ex::Kind::Regex: {
      Dt x = check(ctx, *n.a, cols);
      if (x != Dt::Utf8)
        type_err(ctx, n, std::string(".") + (n.full ? "regexp_full_match" : "regexp_matches") +
                             "() needs a utf8 operand, got " + std::string(dt_name(x)));
      return Dt::Bool;
    }
  }
  return Dt::Bool;
}

}  // namespace varlox::expr
