// Constraint expressions, left-hand-side arithmetic and literals.
#include <limits>

#include "drl/ast_text.h"
#include "drl/parser.h"

namespace varlox::drl {

namespace {

// Accepts a null pointer, which counts as no match, so callers can pass a lookahead token
// unchecked.
bool is_cmp_sym(const Tok* t) {
  if (!t || t->kind != Tok::Kind::Sym) return false;
  const std::string_view s = t->text;
  return s == "<" || s == ">" || s == "==" || s == "!=" || s == "<=" || s == ">=";
}

// IntMinLit counts as a number so that afactor hands a minus sign followed by 2^63 to literal() as
// one value.
bool is_number(const Tok* t) {
  return t && (t->kind == Tok::Kind::IntLit || t->kind == Tok::Kind::IntMinLit ||
               t->kind == Tok::Kind::FloatLit);
}

}  // namespace

// Maps a comparison symbol to its operator; false for any other token.
bool cmp_op_of(const Tok& t, CmpOp& op) {
  // op is written only when the result is true.
  if (t.kind != Tok::Kind::Sym) return false;
  const std::string_view s = t.text;
  if (s == "==") op = CmpOp::Eq;
  else if (s == "!=") op = CmpOp::Ne;
  else if (s == "<") op = CmpOp::Lt;
  else if (s == "<=") op = CmpOp::Le;
  else if (s == ">") op = CmpOp::Gt;
  else if (s == ">=") op = CmpOp::Ge;
  else return false;
  return true;
}

// Loosest level of the grammar: or calls and, and calls unary, so a || b && c becomes Or(a, And(b,
// c)). The last named field travels through all levels in implicit, which lets age > 10 && < 20
// compare age twice.
CExpr Parser::cexpr_or(std::optional<std::string>& implicit) {
  CExpr first = cexpr_and(implicit);
  // A lone operand is returned unwrapped, so an Or node holds at least two items; cexpr_and does
  // the same for And.
  if (!at_sym("||")) return first;
  CExpr::Or node;
  node.items.push_back(std::move(first));
  while (at_sym("||")) {
    ++idx;
    node.items.push_back(cexpr_and(implicit));
  }
  return CExpr{std::move(node)};
}

CExpr Parser::cexpr_and(std::optional<std::string>& implicit) {
  CExpr first = cexpr_unary(implicit);
  if (!at_sym("&&")) return first;
  CExpr::And node;
  node.items.push_back(std::move(first));
  while (at_sym("&&")) {
    ++idx;
    node.items.push_back(cexpr_unary(implicit));
  }
  return CExpr{std::move(node)};
}

CExpr Parser::cexpr_unary(std::optional<std::string>& implicit) {
  Nest nest(*this);
  const Tok* t0 = cur();
  const Tok* t1 = peek(1);
  // Parentheses add no node and affect only the tree's shape. A field named inside them remains
  // the implicit one afterwards, so (age > 1) && < 5 is accepted.
  if (t0 && t0->is_sym("(")) {
    ++idx;
    CExpr inner = cexpr_or(implicit);
    expect_sym(")");
    return inner;
  }
  if (t0 && t0->is_sym("!")) {
    ++idx;
    expect_sym("(");
    CExpr inner = cexpr_or(implicit);
    expect_sym(")");
    return CExpr{CExpr::Not{std::move(inner)}};
  }

  std::string field;
  // Decides whether the field is left out. A keyword counts as a restriction only if the next
  // token fits it, such as in before an opening parenthesis or matches before a string; otherwise
  // the word is taken as a field name, as in contains == 3.
  if (is_cmp_sym(t0)) {
    if (!implicit) throw perr("abbreviated restriction with no preceding field");
    field = *implicit;
  } else if (t0 && t0->kind == Tok::Kind::Ident &&
             ((t0->text == "in" && t1 && t1->is_sym("(")) ||
              ((t0->text == "matches" || t0->text == "contains") && t1 &&
               t1->kind == Tok::Kind::StrLit) ||
              (t0->text == "not" && t1 && t1->is_ident("in")))) {
    if (!implicit) throw perr("keyword restriction with no preceding field");
    field = *implicit;
  } else if (t0 && t0->is_dollar_ident()) {
    throw perr("bindings inside constraint groups are out of subset (D-073)");
  } else {
    field = ident();
    // Remembered for later abbreviated restrictions in the same expression.
    implicit = field;
  }

  if (at_kw("in")) {
    ++idx;
    return CExpr{CExpr::In{std::move(field), in_list(), false}};
  }
  if (at_kw("not")) {
    ++idx;
    expect_kw("in");
    return CExpr{CExpr::In{std::move(field), in_list(), true}};
  }
  if (at_kw("matches")) {
    ++idx;
    const Tok& t = next();
    // Needed although the lookahead above saw a string, because that test covers only the form
    // without a field; name matches 5 arrives here unchecked.
    if (t.kind != Tok::Kind::StrLit) {
      throw perr("matches requires a literal string regex, got " + t.display());
    }
    // Token text is a view into the source or the lexer's string store, so the node takes its own
    // copy.
    return CExpr{CExpr::Matches{std::move(field), std::string(t.text)}};
  }
  if (at_kw("contains")) {
    ++idx;
    const Tok& t = next();
    if (t.kind != Tok::Kind::StrLit) throw perr("contains requires a literal string, got " + t.display());
    return CExpr{CExpr::Contains{std::move(field), std::string(t.text)}};
  }
  CmpOp op{};
  {
    const Tok& t = next();
    if (!cmp_op_of(t, op)) throw err_at_consumed("expected comparison operator, got " + t.display());
  }
  CmpRhs rhs;
  // Only names starting with $ are variables here; another bare word goes to literal(), which
  // accepts just true, false and null.
  if (cur() && cur()->is_dollar_ident()) {
    rhs.v = CmpRhs::Var{ident()};
  } else {
    rhs.v = literal();
  }
  return CExpr{CExpr::Cmp{std::move(field), op, std::move(rhs)}};
}

std::vector<Literal> Parser::in_list() {
  expect_sym("(");
  std::vector<Literal> out;
  // The first entry is read unconditionally, so an empty list is an error, as is a trailing comma.
  out.push_back(literal());
  while (true) {
    const Tok& t = next();
    if (t.is_sym(",")) {
      out.push_back(literal());
    } else if (t.is_sym(")")) {
      return out;
    } else {
      throw err_at_consumed("expected ',' or ')', got " + t.display());
    }
  }
}

Literal Parser::literal() {
  const Tok& t = next();
  switch (t.kind) {
    case Tok::Kind::StrLit: return Literal::str(std::string(t.text));
    case Tok::Kind::IntLit: return Literal::i64(t.i);
    case Tok::Kind::IntMinLit:
      throw err_at_consumed(
          "integer number too large: 9223372036854775808 (only -9223372036854775808 is "
          "representable)");
    case Tok::Kind::FloatLit: return Literal::f64(t.f);
    case Tok::Kind::Ident:
      if (t.text == "true") return Literal::boolean(true);
      if (t.text == "false") return Literal::boolean(false);
      if (t.text == "null") return Literal::null();
      break;
    case Tok::Kind::Sym:
      // The lexer never attaches a sign to a number, so a negative literal arrives as two tokens.
      if (t.text == "-") {
        const Tok& n = next();
        // IntLit tokens are never negative, so the negation cannot overflow.
        if (n.kind == Tok::Kind::IntLit) return Literal::i64(-n.i);
        // The magnitude 2^63 has no positive int64_t form to negate, so the minimum is returned
        // directly.
        if (n.kind == Tok::Kind::IntMinLit) return Literal::i64(std::numeric_limits<int64_t>::min());
        if (n.kind == Tok::Kind::FloatLit) return Literal::f64(-n.f);
        throw err_at_consumed("expected number after '-', got " + n.display());
      }
      break;
  }
  throw err_at_consumed("expected literal, got " + t.display());
}

// Folds to the left: a - b - c becomes ((a - b) - c). Products are already grouped by aterm, which
// binds tighter.
AExpr Parser::aexpr() {
  AExpr acc = aterm();
  Chain chain(*this);
  while (at_sym("+") || at_sym("-")) {
    const char op = cur()->text[0];
    ++idx;
    // Each pass makes the tree one level deeper on its left side without any recursion in the
    // parser, and is reported to chain.
    chain.add();
    AExpr r = aterm();
    acc = AExpr{AExpr::Bin{op, std::move(acc), std::move(r)}};
  }
  return acc;
}

AExpr Parser::aterm() {
  AExpr acc = afactor();
  Chain chain(*this);
  while (at_sym("*") || at_sym("/") || at_sym("%")) {
    // Read before idx moves on, since cur() then refers to the next token. One character is enough
    // for these operators.
    const char op = cur()->text[0];
    ++idx;
    chain.add();
    AExpr r = afactor();
    acc = AExpr{AExpr::Bin{op, std::move(acc), std::move(r)}};
  }
  return acc;
}

AExpr Parser::afactor() {
  Nest nest(*this);
  const Tok* t = cur();
  if (t && t->kind == Tok::Kind::Ident) {
    ++idx;
    if (!t->text.empty() && t->text[0] == '$') return AExpr{AExpr::Var{std::string(t->text)}};
    return AExpr{AExpr::Field{std::string(t->text)}};
  }
  if (t && t->is_sym("-")) {
    // The minus is left unread because literal() consumes it, so -5 becomes a single literal and
    // not Neg of 5. This is also what makes -9223372036854775808 readable: parsed on its own, the
    // number would be rejected.
    if (is_number(peek(1))) return AExpr{literal()};
    ++idx;
    // Recursing into afactor, not aterm, applies the sign before any product: -a * b is (Neg(a) *
    // b).
    return AExpr{AExpr::Neg{afactor()}};
  }
  if (t && t->is_sym("(")) {
    ++idx;
    AExpr inner = aexpr();
    expect_sym(")");
    return inner;
  }
  return AExpr{literal()};
}

}  // namespace varlox::drl
