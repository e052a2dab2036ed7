// Right-hand-side statements and their value expressions.
#include "drl/ast_text.h"
#include "drl/parser.h"

namespace varlox::drl {

namespace {

// Turns the statements of a rule's right-hand side into a flat list of actions. `rhs_statements`
// picks the form from the first word of each statement and passes values to `rhs_expr`, which
// descends through `rhs_term` and `rhs_factor` to `rhs_arg`, so that `*`, `/` and `%` bind tighter
// than `+` and `-`. Setters and getters are reduced to field names by lowering one letter, so both
// sides of an assignment name fields the same way.
inline char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The field named by a setter (setAge -> age); a refused name carries no
// position.
std::string setter_field(const std::string& m) {
  // The length test guarantees a character after the prefix, so `f[0]` exists, and a bare `set` is
  // refused. Only the first letter is lowered: `setFirstName` gives `firstName`.
  if (m.size() > 3 && m.compare(0, 3, "set") == 0) {
    std::string f = m.substr(3);
    f[0] = lower_ascii(f[0]);
    return f;
  }
  throw DrlError{"expected setter, got " + m, std::nullopt};
}

}  // namespace

// Appends to `out` and returns in front of `end` without consuming it, so the caller has to take
// that word. Running out of tokens is an error, not an end.
void Parser::rhs_statements(std::vector<Action>& out) {
  while (true) {
    const Tok* t = cur();
    if (!t) throw perr("expected RHS statement, got None");
    if (t->kind != Tok::Kind::Ident) throw perr("expected RHS statement, got " + opt_display(t));
    const std::string_view w = t->text;
    if (w == "end") return;
    if (w == "insert" || w == "insertLogical") {
      const bool logical = w == "insertLogical";
      ++idx;
      expect_sym("(");
      expect_kw("new");
      std::string type_name = ident();
      expect_sym("(");
      std::vector<RhsExpr> args;
      if (at_sym(")")) {
        ++idx;
      } else {
        while (true) {
          args.push_back(rhs_expr());
          const Tok& s = next();
          if (s.is_sym(",")) continue;
          if (s.is_sym(")")) break;
          throw err_at_consumed("expected ',' or ')', got " + s.display());
        }
      }
      // Closes the outer `insert(`; the loop above has already taken the parenthesis that ends the
      // constructor arguments.
      expect_sym(")");
      expect_sym(";");
      if (logical) {
        out.push_back(Action{Action::InsertLogical{std::move(type_name), std::move(args)}});
      } else {
        out.push_back(Action{Action::Insert{std::move(type_name), std::move(args)}});
      }
    } else if (w == "update" || w == "delete" || w == "retract") {
      const bool is_update = w == "update";
      ++idx;
      expect_sym("(");
      std::string var = dollar_ident();
      expect_sym(")");
      expect_sym(";");
      // `delete` and `retract` produce the same action, so later stages cannot tell them apart.
      if (is_update) out.push_back(Action{Action::Update{std::move(var)}});
      else out.push_back(Action{Action::Delete{std::move(var)}});
    } else if (w == "modify") {
      ++idx;
      expect_sym("(");
      std::string var = dollar_ident();
      expect_sym(")");
      expect_sym("{");
      if (at_sym("}")) {
        ++idx;
      } else {
        while (true) {
          std::string field = setter_field(ident());
          expect_sym("(");
          RhsExpr value = rhs_expr();
          expect_sym(")");
          // `modify($p) { setAge(3), setName("x") }` becomes Set age, Set name and then one Update
          // of `$p`. `var` is copied into each Set because the Update after the loop still needs
          // it. An empty block leaves just the Update.
          out.push_back(Action{Action::Set{var, std::move(field), std::move(value)}});
          const Tok& s = next();
          if (s.is_sym(",")) continue;
          if (s.is_sym("}")) break;
          throw err_at_consumed("expected ',' or '}', got " + s.display());
        }
      }
      out.push_back(Action{Action::Update{std::move(var)}});
    } else if (w == "varlo") {
      ++idx;
      expect_sym(".");
      std::string method = ident();
      if (method != "setFocus") {
        throw err_at_consumed("varlo." + method + ": only setFocus is in the certified subset (D-106)");
      }
      expect_sym("(");
      const Tok& g = next();
      if (g.kind != Tok::Kind::StrLit) {
        throw err_at_consumed("setFocus takes a string group name, got " + g.debug());
      }
      std::string group(g.text);
      expect_sym(")");
      expect_sym(";");
      out.push_back(Action{Action::SetFocus{std::move(group)}});
    } else if (!w.empty() && w[0] == '$') {
      std::string var = ident();
      expect_sym(".");
      std::string field = setter_field(ident());
      expect_sym("(");
      RhsExpr value = rhs_expr();
      expect_sym(")");
      expect_sym(";");
      // Unlike `modify`, a direct `$p.setAge(3);` adds no Update; the rule has to write
      // `update($p);` itself.
      out.push_back(Action{Action::Set{std::move(var), std::move(field), std::move(value)}});
    } else {
      throw perr("expected RHS statement, got " + opt_display(t));
    }
  }
}

RhsExpr Parser::rhs_expr() {
  RhsExpr acc = rhs_term();
  // Counts one nesting level per operator and gives them back on return. The loop would otherwise
  // build a deep tree without any recursion for `Nest` to notice.
  Chain chain(*this);
  while (at_sym("+") || at_sym("-")) {
    const char op = cur()->text[0];
    ++idx;
    chain.add();
    RhsExpr r = rhs_term();
    // The tree so far becomes the left operand, which makes the operators left-associative: `9 - 3
    // - 2` is built as `(9 - 3) - 2`.
    acc = RhsExpr{RhsExpr::Bin{op, std::move(acc), std::move(r)}};
  }
  return acc;
}

RhsExpr Parser::rhs_term() {
  RhsExpr acc = rhs_factor();
  Chain chain(*this);
  while (at_sym("*") || at_sym("/") || at_sym("%")) {
    const char op = cur()->text[0];
    ++idx;
    chain.add();
    RhsExpr r = rhs_factor();
    acc = RhsExpr{RhsExpr::Bin{op, std::move(acc), std::move(r)}};
  }
  return acc;
}

RhsExpr Parser::rhs_factor() {
  // Parentheses and unary minus both recurse through this method, so one guard here covers both.
  Nest nest(*this);
  const Tok* t = cur();
  if (t && t->is_sym("-")) {
    const Tok* t1 = peek(1);
    const bool number_follows = t1 && (t1->kind == Tok::Kind::IntLit || t1->kind == Tok::Kind::IntMinLit ||
                                       t1->kind == Tok::Kind::FloatLit);
    // A minus directly before a number is left in place for `literal` to read, so `-5` is a
    // literal while `-$x` becomes a Neg node. In `3 - 5` the minus never gets here, as `rhs_expr`
    // takes it as an operator first.
    if (!number_follows) {
      ++idx;
      return RhsExpr{RhsExpr::Neg{rhs_factor()}};
    }
  }
  if (t && t->is_sym("(")) {
    ++idx;
    RhsExpr inner = rhs_expr();
    expect_sym(")");
    // Parentheses leave no node of their own; the grouping shows in the shape of the tree.
    return inner;
  }
  return RhsExpr{rhs_arg()};
}

RhsArg Parser::rhs_arg() {
  if (cur() && cur()->is_dollar_ident()) {
    std::string var = ident();
    // Without a dot this is the variable itself; with one, a getter call with empty parentheses
    // must follow.
    if (!at_sym(".")) return RhsArg{RhsArg::Var{std::move(var)}};
    ++idx;
    const std::string method = ident();
    expect_sym("(");
    expect_sym(")");
    std::string field;
    // `getAge` gives `age` and `isOpen` gives `open`. The length tests ensure that `field` is not
    // empty when its first letter is lowered below.
    if (method.size() > 3 && method.compare(0, 3, "get") == 0) {
      field = method.substr(3);
    } else if (method.size() > 2 && method.compare(0, 2, "is") == 0) {
      field = method.substr(2);
    } else {
      throw perr("unsupported method call ." + method + "() (only getters)");
    }
    field[0] = lower_ascii(field[0]);
    return RhsArg{RhsArg::Getter{std::move(var), std::move(field)}};
  }
  return RhsArg{literal()};
}

}  // namespace varlox::drl
