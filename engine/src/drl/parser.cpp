// Cursor primitives, the file's top level, rule declarations and their
// left-hand-side condition trees.
#include "drl/parser.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "drl/ast_text.h"

namespace varlox::drl {

// ---------------------------------------------------------------- cursor

std::optional<uint32_t> Parser::pos_of(size_t i) const {
  // An index past the end gives the last token's position, which is where end-of-input errors
  // point. With no tokens at all there is no position, and the message stays bare.
  if (toks.empty()) return std::nullopt;
  if (i >= toks.size()) i = toks.size() - 1;
  return pos[i];
}

const Tok& Parser::next() {
  if (idx >= toks.size()) throw DrlError{"unexpected end of input", pos_of(toks.size())};
  return toks[idx++];
}

// Points at the token not yet read, so it fits checks made with cur() or at_kw(). After next(),
// use err_at_consumed, or the caret lands one token too far.
DrlError Parser::perr(std::string msg) const { return DrlError{std::move(msg), pos_of(idx)}; }

DrlError Parser::err_at_consumed(std::string msg) const {
  return DrlError{std::move(msg), pos_of(idx == 0 ? 0 : idx - 1)};
}

void Parser::expect_sym(const char* s) {
  const Tok& t = next();
  // Only a one-character symbol can match; "==" never matches "=".
  if (t.kind == Tok::Kind::Sym && t.text.size() == 1 && t.text[0] == s[0]) return;
  throw err_at_consumed("expected " + debug_str(s) + ", got " + t.display());
}

void Parser::expect_kw(const char* k) {
  const Tok& t = next();
  if (t.kind == Tok::Kind::Ident && t.text == k) return;
  throw err_at_consumed("expected keyword " + debug_str(k) + ", got " + t.display());
}


std::string Parser::ident() {
  const Tok& t = next();
  if (t.kind == Tok::Kind::Ident) return std::string(t.text);
  throw err_at_consumed("expected identifier, got " + t.display());
}

std::string Parser::dollar_ident() {
  std::string s = ident();
  if (!s.empty() && s[0] == '$') return s;
  throw err_at_consumed("expected $binding, got " + s);
}

void Parser::bound_name(std::optional<std::string>& binding, std::string& name) {
  std::string first = ident();
  if (!first.empty() && first[0] == '$') {
    binding = std::move(first);
    expect_sym(":");
    name = ident();
  } else {
    name = std::move(first);
  }
}

void Parser::too_deep() const {
  throw perr("nesting deeper than " + std::to_string(kMaxNesting) + " levels is not supported");
}

// The limit is tested before the count goes up: a constructor that throws gets no destructor call,
// so a raised depth would stay raised.
Parser::Nest::Nest(Parser& parser) : p(parser) {
  if (p.depth >= kMaxNesting) p.too_deep();
  ++p.depth;
}

void Parser::Chain::add() {
  if (p.depth >= kMaxNesting) p.too_deep();
  ++p.depth;
  ++n;
}

std::string opt_display(const Tok* t) {
  if (!t) return "None";
  return "Some(" + debug_str(t->display()) + ")";
}

// ---------------------------------------------------------------- file

DrlFile Parser::parse_file_inner() {
  DrlFile out;
  // def_counter rises by one for each query and each rule branch, decl_counter by one for each
  // declaration. A rule with two branches followed by a query gives order keys 0 and 1 with
  // decl_index 0, and the query gets 2.
  uint64_t def_counter = 0;
  uint64_t decl_counter = 0;
  while (cur()) {
    if (at_kw("query")) {
      out.queries.push_back(query(def_counter));
      ++def_counter;
    } else {
      rule(out, def_counter, decl_counter);
    }
    ++decl_counter;
  }
  return out;
}

// ---------------------------------------------------------------- rules

namespace {

// Visits a branch's patterns in order and, right after each, the members of
// its group (one level): the patterns whose `binding` the duplicate check
// looks at.
template <class F>
void for_each_bound(const std::vector<Pattern>& branch, F&& f) {
  for (const Pattern& p : branch) {
    f(p);
    if (p.nested) {
      for (const Pattern& m : *p.nested) f(m);
    }
  }
}

// True when the conditions are patterns only (no and/or/not/exists nodes):
// then normalisation and expansion give exactly one branch, the patterns in
// order.
bool plain_conjunction(const CeNode::And& root) {
  for (const CeNode& c : root.items) {
    if (c.kind() != CeNode::Kind::Pattern) return false;
  }
  return true;
}

// A set of binding names that stays a small array for the usual handful.
class SeenSet {
 public:
  bool insert(std::string_view b) {
    // Up to 16 names are searched in the array. The 17th copies them all into big_, and from then
    // on big_ alone answers.
    if (!big_.empty()) return big_.insert(b).second;
    for (std::string_view x : small_) {
      if (x == b) return false;
    }
    small_.push_back(b);
    if (small_.size() > 16) big_.insert(small_.begin(), small_.end());
    return true;
  }

 private:
  std::vector<std::string_view> small_;
  std::unordered_set<std::string_view> big_;
};

}  // namespace

void Parser::rule(DrlFile& out, uint64_t& def_counter, uint64_t decl_index) {
  expect_kw("rule");
  std::string name;
  {
    const Tok& t = next();
    if (t.kind == Tok::Kind::Ident || t.kind == Tok::Kind::StrLit) {
      name = std::string(t.text);
    } else {
      throw err_at_consumed("expected rule name, got " + t.display());
    }
  }

  SalienceSpec sal;
  std::optional<std::string> agenda_group;
  bool no_loop = false;
  // Attributes may come in any order, and a repeated one replaces the earlier value. The loop ends
  // at 'when'.
  while (true) {
    const Tok* t = cur();
    if (!t) throw perr("expected rule attribute or 'when', got None");
    if (t->is_ident("salience")) {
      ++idx;
      sal = salience();
    } else if (t->is_ident("agenda-group")) {
      ++idx;
      const Tok& g = next();
      if (g.kind != Tok::Kind::StrLit) {
        throw err_at_consumed("agenda-group takes a string name, got " + g.debug());
      }
      agenda_group = std::string(g.text);
    } else if (t->is_ident("no-loop")) {
      ++idx;
      no_loop = true;
      // A bare no-loop means true; the value after it is optional.
      if (at_kw("true")) {
        ++idx;
      } else if (at_kw("false")) {
        ++idx;
        no_loop = false;
      }
    } else if (t->is_ident("when")) {
      ++idx;
      break;
    } else {
      throw perr("expected rule attribute or 'when', got " + opt_display(t));
    }
  }

  // Conditions written one after another are joined by this implicit And: A or B followed by C
  // gives And[Or[A, B], C].
  CeNode::And root;
  root.items.reserve(8);
  while (!at_kw("then")) root.items.push_back(lhs_or());
  expect_kw("then");

  std::vector<Action> actions;
  rhs_statements(actions);
  expect_kw("end");

  // End of the rule: normalise, expand `or` into branches, lower not/exists,
  // check bindings across branches, one RuleDef per branch.
  std::vector<std::vector<Pattern>> branches;
  if (plain_conjunction(root)) {
    // Normalisation and expansion leave a conjunction of patterns as it is.
    branches.emplace_back();
    branches[0].reserve(root.items.size());
    for (CeNode& c : root.items) branches[0].push_back(std::get<Pattern>(std::move(c.v)));
  } else {
    try {
      // A refusal from normalisation or lowering is a DrlError without a position and passes by
      // the catch below.
      branches = expand_ce(normalize_ce(CeNode{std::move(root)}));
      size_t action_nodes = 0;
      for (const Action& a : actions) action_nodes += weight(a);
      // Dividing avoids an overflowing product. With 7 action nodes and a limit of 100, 14
      // branches pass (98) and 15 do not (105).
      if (action_nodes > 0 && branches.size() > kMaxExpandedNodes / action_nodes) throw TooLarge{};
    } catch (const TooLarge&) {
      // The whole rule has been read by now, so the position is that of the token after 'end', or
      // of the last token if the input ends there.
      throw perr("rule '" + name + "' is too large after or-expansion (limits: " + std::to_string(kMaxBranches) +
                 " branches, " + std::to_string(kMaxExpandedNodes) + " syntax nodes in all)");
    }
  }

  // A binding may be bound once per branch, and to one type across branches.
  std::unordered_map<std::string_view, std::string_view> types_of;
  // seen and types_of hold views into the patterns, so this check has to be finished before the
  // branches are moved into the rules below.
  for (const auto& branch : branches) {
    SeenSet seen;
    for_each_bound(branch, [&](const Pattern& p) {
      if (!p.binding) return;
      const std::string& b = *p.binding;
      bool dup = !seen.insert(b);
      if (!dup && branches.size() > 1) {
        // emplace keeps an existing entry, so the first branch that binds a name fixes its type:
        // $p : A or $p : A is accepted, $p : A or $p : B is a duplicate.
        auto [it, fresh] = types_of.emplace(b, p.type_name);
        dup = !fresh && it->second != p.type_name;
      }
      if (dup) {
        throw perr("duplicate declaration for variable '" + b + "' in the rule '" + name +
                   "' (D-070/or_a26)");
      }
    });
  }

  for (size_t i = 0; i < branches.size(); ++i) {
    // Only the last branch may take the shared parts by move; the earlier ones copy them, or later
    // rules would get emptied values.
    const bool last = i + 1 == branches.size();
    RuleDef r;
    r.name = last ? std::move(name) : name;
    r.salience = last ? std::move(sal) : sal;
    r.agenda_group = last ? std::move(agenda_group) : agenda_group;
    r.patterns = std::move(branches[i]);
    r.actions = last ? std::move(actions) : actions;
    r.no_loop = no_loop;
    // Each branch gets an order key of its own, while decl_index stays the same for all branches
    // of one rule.
    r.order_key = def_counter++;
    r.decl_index = decl_index;
    out.rules.push_back(std::move(r));
  }
}

SalienceSpec Parser::salience() {
  SalienceSpec s;
  // Reads at most one operator and one term. A second operator is left unread and rejected by the
  // closing ')' check or by the attribute loop in rule().
  auto rest = [&](SalienceSpec::Expr& e) {
    const Tok* t = cur();
    if (t && (t->is_sym("*") || t->is_sym("+") || t->is_sym("-"))) {
      const char op = t->text[0];
      ++idx;
      e.rest = SalienceSpec::Rest{op, sal_term()};
    }
  };
  if (at_sym("(")) {
    ++idx;
    SalienceSpec::Expr e{sal_term(), std::nullopt};
    rest(e);
    expect_sym(")");
    s.v = std::move(e);
    return s;
  }
  if (cur() && cur()->is_dollar_ident()) {
    SalienceSpec::Expr e{sal_term(), std::nullopt};
    rest(e);
    s.v = std::move(e);
    return s;
  }
  Literal lit = literal();
  if (lit.kind() != Literal::Kind::I64) {
    throw perr("salience must be an int or (expr), got " + to_debug(lit));
  }
  s.v = lit.as_i64();
  return s;
}

SalTerm Parser::sal_term() {
  const Tok* t = cur();
  if (t && (t->kind == Tok::Kind::IntLit || t->is_sym("-"))) {
    Literal lit = literal();
    if (lit.kind() != Literal::Kind::I64) {
      throw perr("salience terms are int literals or bindings, got " + to_debug(lit));
    }
    return SalTerm{lit.as_i64()};
  }
  if (t && t->is_dollar_ident()) return SalTerm{SalTerm::Var{dollar_ident()}};
  throw perr("salience terms are int literals or bindings, got " + opt_display(t));
}

// or binds more loosely than and: A and B or C gives Or[And[A, B], C]. A lone operand is returned
// without a wrapper, which keeps plain rules on the short path in rule().
CeNode Parser::lhs_or() {
  CeNode first = lhs_and();
  if (!at_kw("or")) return first;
  CeNode::Or node;
  node.items.push_back(std::move(first));
  while (at_kw("or")) {
    ++idx;
    node.items.push_back(lhs_and());
  }
  return CeNode{std::move(node)};
}

CeNode Parser::lhs_and() {
  CeNode first = lhs_unary();
  if (!at_kw("and")) return first;
  CeNode::And node;
  node.items.push_back(std::move(first));
  while (at_kw("and")) {
    ++idx;
    node.items.push_back(lhs_unary());
  }
  return CeNode{std::move(node)};
}

CeNode Parser::lhs_unary() {
  // Nested conditions come back through this method, so this one guard bounds the whole recursion
  // over lhs_or and lhs_and.
  Nest nest(*this);
  if (at_sym("(")) {
    ++idx;
    const bool is_or = at_kw("or");
    if (is_or || at_kw("and")) {
      ++idx;
      // Operands follow without separators, as in (or A B C). An infix or/and among them needs
      // parentheses, because each operand is read by lhs_unary.
      std::vector<CeNode> items;
      while (!at_sym(")")) items.push_back(lhs_unary());
      if (items.size() < 2) {
        throw perr(is_or ? "prefix (or \xE2\x80\xA6) needs >= 2 operands"
                         : "prefix (and \xE2\x80\xA6) needs >= 2 operands");
      }
      expect_sym(")");
      if (is_or) return CeNode{CeNode::Or{std::move(items)}};
      return CeNode{CeNode::And{std::move(items)}};
    }
    CeNode inner = lhs_or();
    expect_sym(")");
    // Parentheses leave no node behind, so (A) gives the same tree as A.
    return inner;
  }
  const Tok* t = cur();
  const Tok* t1 = peek(1);
  // Two tokens are needed to decide: not or exists before a parenthesis opens a condition tree,
  // while without one it is left to pattern().
  if (t && (t->is_ident("not") || t->is_ident("exists")) && t1 && t1->is_sym("(")) {
    const bool is_not = t->is_ident("not");
    ++idx;
    expect_sym("(");
    CeNode inner = lhs_or();
    expect_sym(")");
    if (is_not) return CeNode{CeNode::Not{std::move(inner)}};
    return CeNode{CeNode::Exists{std::move(inner)}};
  }
  return CeNode{pattern()};
}

}  // namespace varlox::drl
