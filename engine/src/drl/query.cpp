// Query declarations: parameters, or-branches and their elements; the
// arguments of a query call, in a query element or a rule's `?q(...)`.
#include "drl/parser.h"

namespace varlox::drl {

// Reads a query declaration up to and including its `end`: a name, optional typed parameters, and
// one or more branches separated by `or`. `qbranch` collects the elements of a branch, and `qelem`
// decides by lookahead whether an element is a positional call or a pattern. Pattern elements use
// the same `constraint_slot` as rule patterns, and `query_call_args` also serves the `?q(...)`
// form of `pattern`.
QueryDef Parser::query(uint64_t order_key) {
  expect_kw("query");
  QueryDef q;
  q.order_key = order_key;
  {
    const Tok& t = next();
    if (t.kind == Tok::Kind::Ident || t.kind == Tok::Kind::StrLit) {
      q.name = std::string(t.text);
    } else {
      throw err_at_consumed("expected query name, got " + t.display());
    }
  }
  if (at_sym("(")) {
    ++idx;
    if (at_sym(")")) {
      ++idx;
    } else {
      while (true) {
        std::string type = ident();
        std::string name = dollar_ident();
        q.params.emplace_back(std::move(type), std::move(name));
        const Tok& t = next();
        if (t.is_sym(",")) continue;
        if (t.is_sym(")")) break;
        throw err_at_consumed("expected ',' or ')', got " + t.display());
      }
    }
  }
  q.branches.push_back(qbranch());
  while (at_kw("or")) {
    ++idx;
    q.branches.push_back(qbranch());
  }
  expect_kw("end");
  return q;
}

// An element starts with a name, so a leading `(` can only open the grouped form, which ends at
// its own `)`. The bare form stops in front of `or` or `end`, leaving that word for `query` to
// test.
std::vector<QElem> Parser::qbranch() {
  std::vector<QElem> out;
  if (at_sym("(")) {
    ++idx;
    while (true) {
      out.push_back(qelem());
      if (at_kw("and")) {
        ++idx;
      } else if (at_sym(")")) {
        ++idx;
        return out;
      }
    }
  }
  while (true) {
    if (at_kw("end") || at_kw("or")) {
      if (out.empty()) throw perr("empty query branch");
      return out;
    }
    out.push_back(qelem());
  }
}

QElem Parser::qelem() {
  QElem e;
  bound_name(e.binding, e.name);
  expect_sym("(");
  if (at_sym(")")) {
    ++idx;
    // `Person()` becomes a pattern without constraints; a positional call needs at least one
    // argument.
    e.body.v = QElemBody::Pattern{};
    return e;
  }
  // Positional form when a `;` appears before the element's closing
  // parenthesis (at the same depth).
  bool positional = false;
  {
    int depth = 0;
    for (size_t j = idx; j < toks.size(); ++j) {
      const Tok& t = toks[j];
      if (t.is_sym("(")) {
        ++depth;
      } else if (t.is_sym(")")) {
        if (depth == 0) break;
        --depth;
      } else if (t.is_sym(";") && depth == 0) {
        positional = true;
        break;
      }
    }
  }
  if (positional) {
    e.body.v = QElemBody::Call{query_call_args()};
    return e;
  }
  QElemBody::Pattern body;
  while (true) {
    // Slots append to a shared list, so only the constraints added by this slot need checking.
    const size_t first = body.constraints.size();
    constraint_slot(body.constraints);
    for (size_t k = first; k < body.constraints.size(); ++k) {
      if (body.constraints[k].kind() == Constraint::Kind::Group) {
        throw perr("inline constraint groups in query bodies are out of subset (D-073)");
      }
    }
    const Tok& t = next();
    if (t.is_sym(",")) continue;
    if (t.is_sym(")")) break;
    throw err_at_consumed("expected ',' or ')', got " + t.display());
  }
  e.body.v = std::move(body);
  return e;
}

// The `;` before `)` is required: `$x, 5;)` gives a variable and a literal. The caller has already
// taken the `(`.
std::vector<QArg> Parser::query_call_args() {
  std::vector<QArg> args;
  while (true) {
    if (cur() && cur()->is_dollar_ident()) {
      args.push_back(QArg{QArg::Var{ident()}});
    } else {
      args.push_back(QArg{literal()});
    }
    const Tok& t = next();
    if (t.is_sym(",")) continue;
    if (t.is_sym(";")) {
      expect_sym(")");
      return args;
    }
    throw err_at_consumed("expected ',' or ';', got " + t.display());
  }
}

}  // namespace varlox::drl
