// The token cursor of the DRL front end and its grammar rules. Each grammar
// rule consumes exactly the tokens of what it reads and returns it; errors are
// thrown as DrlError (with the position of the consumed or the current token)
// and caught by `parse_file`, so the first error ends the whole parse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drl/ast.h"
#include "drl/token.h"

namespace varlox::drl {

// Nesting deeper than this (parentheses, unary minus, not/exists, nested
// patterns, chained operators) stops the parse with a positioned error
// instead of exhausting the stack of this or any later tree walk.
inline constexpr uint32_t kMaxNesting = 256;

// One rule may expand into at most this many or-branches (and a not/exists
// may distribute into at most this many alternatives); past it the parse
// stops instead of growing without bound.
inline constexpr size_t kMaxBranches = 10000;
// ... and its branches may hold at most this many syntax nodes in all (every
// branch carries its own copies of its patterns and of the rule's actions).
inline constexpr size_t kMaxExpandedNodes = 1000000;

// Thrown by normalisation and expansion when a rule passes the limits above;
// the rule reader turns it into a positioned error naming the rule.
struct TooLarge {};

class Parser {
 public:
  std::vector<Tok> toks;
  std::vector<uint32_t> pos;  // character index of each token's first character
  size_t idx = 0;             // the current token (the one `next` takes)

  Parser(std::vector<Tok> t, std::vector<uint32_t> p) : toks(std::move(t)), pos(std::move(p)) {}

  // ---- cursor primitives
  const Tok& next();
  DrlError perr(std::string msg) const;      // at the current token
  DrlError err_at_consumed(std::string msg) const;  // at the consumed token
  void expect_sym(const char* s);
  void expect_kw(const char* k);
  template <size_t N>
  bool at_kw(const char (&k)[N]) const {
    return idx < toks.size() && toks[idx].is_ident(k);
  }
  std::string ident();
  std::string dollar_ident();
  // `$b : Name` or `Name`: the binding (when present) into `binding`,
  // the name into `name`.
  void bound_name(std::optional<std::string>& binding, std::string& name);

  const Tok* cur() const { return idx < toks.size() ? &toks[idx] : nullptr; }
  const Tok* peek(size_t k) const { return idx + k < toks.size() ? &toks[idx + k] : nullptr; }
  template <size_t N>
  bool at_sym(const char (&s)[N]) const {
    return idx < toks.size() && toks[idx].is_sym(s);
  }

  // ---- file and rules
  DrlFile parse_file_inner();
  void rule(DrlFile& out, uint64_t& def_counter, uint64_t decl_index);
  CeNode lhs_or();
  CeNode lhs_and();
  CeNode lhs_unary();
  SalienceSpec salience();
  SalTerm sal_term();

  // ---- right-hand side
  void rhs_statements(std::vector<Action>& out);
  RhsExpr rhs_expr();
  RhsExpr rhs_term();
  RhsExpr rhs_factor();
  RhsArg rhs_arg();

  // ---- queries
  QueryDef query(uint64_t order_key);
  std::vector<QElem> qbranch();
  QElem qelem();
  // The positional arguments of a query call, after its `(`: `a, b, ...;)`,
  // each a `$binding` or a literal; at least one.
  std::vector<QArg> query_call_args();

  // ---- patterns and slots
  Pattern pattern();
  std::vector<Constraint> constraint_slot();
  void constraint_slot(std::vector<Constraint>& out);  // appends to `out`
  Pattern accumulate_pattern();
  Pattern groupby_pattern();
  int64_t duration_ms();

  // ---- expressions and literals
  CExpr cexpr_or(std::optional<std::string>& implicit);
  CExpr cexpr_and(std::optional<std::string>& implicit);
  CExpr cexpr_unary(std::optional<std::string>& implicit);
  AExpr aexpr();
  AExpr aterm();
  AExpr afactor();
  std::vector<Literal> in_list();
  Literal literal();

  // ---- nesting guard
  uint32_t depth = 0;
  struct Nest {
    Parser& p;
    explicit Nest(Parser& parser);
    ~Nest() { --p.depth; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
  };
  // A left-deep chain of binary operators deepens the tree by one level per
  // operator: each `add` counts one level against the same limit.
  struct Chain {
    Parser& p;
    uint32_t n = 0;
    explicit Chain(Parser& parser) : p(parser) {}
    void add();
    ~Chain() { p.depth -= n; }
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;
  };
  [[noreturn]] void too_deep() const;

 private:
  std::optional<uint32_t> pos_of(size_t i) const;
  Pattern lower_collect(Pattern result, bool prefixed);
  Constraint temporal_slot();
};

// "Some(\"x\")" for a present token (its display form, debug-quoted), "None"
// for an absent one: the optional-token form some messages show.
std::string opt_display(const Tok* t);

// Normalisation and or-expansion of one rule's conditions (the root `And` of
// its top-level conditions) into branches of patterns. Throws DrlError.
CeNode normalize_ce(CeNode n);

// The number of syntax nodes of a tree: the measure of the expansion limit.
size_t weight(const Pattern& p);
size_t weight(const Action& a);
std::vector<std::vector<Pattern>> expand_ce(CeNode n);

}  // namespace varlox::drl
