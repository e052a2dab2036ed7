// Normalisation of a rule's condition tree (flattening, De Morgan under
// not/exists), or-expansion into branches, and the lowering of every
// not/exists into one pattern.
#include "drl/parser.h"

namespace varlox::drl {

namespace {

const char* const kComposite =
    "composite groups nested inside not/exists are out of subset (subnetwork-in-subnetwork \xE2\x80\x94 "
    "e.g. not(exists(A and B)), not(not(A)); D-089)";

[[noreturn]] void refuse(std::string msg) { throw DrlError{std::move(msg), std::nullopt}; }

bool is_or(const CeNode& n) { return n.kind() == CeNode::Kind::Or; }
bool is_and(const CeNode& n) { return n.kind() == CeNode::Kind::And; }

// The node must be an And or an Or; for another kind std::get throws std::bad_variant_access.
std::vector<CeNode>& items_of(CeNode& n) {
  if (auto* a = std::get_if<CeNode::And>(&n.v)) return a->items;
  return std::get<CeNode::Or>(n.v).items;
}

CeNode make(std::vector<CeNode> items, bool as_or) {
  if (as_or) return CeNode{CeNode::Or{std::move(items)}};
  return CeNode{CeNode::And{std::move(items)}};
}

size_t weight(const CExpr& e);

// Counts syntax nodes recursively: a leaf is 1 and each operator adds 1 to its operands, so a + -b
// gives 1 + 1 + (1 + 1) = 4. The counts feed the kMaxExpandedNodes checks.
size_t weight(const AExpr& e) {
  switch (e.kind()) {
    case AExpr::Kind::Neg: return 1 + weight(std::get<AExpr::Neg>(e.v).inner.get());
    case AExpr::Kind::Bin: {
      const auto& b = std::get<AExpr::Bin>(e.v);
      return 1 + weight(b.l.get()) + weight(b.r.get());
    }
    default: return 1;
  }
}

size_t weight(const CExpr& e) {
  switch (e.kind()) {
    case CExpr::Kind::In: return 1 + std::get<CExpr::In>(e.v).list.size();
    case CExpr::Kind::And:
    case CExpr::Kind::Or: {
      const auto& items = e.kind() == CExpr::Kind::And ? std::get<CExpr::And>(e.v).items : std::get<CExpr::Or>(e.v).items;
      size_t w = 1;
      for (const CExpr& x : items) w += weight(x);
      return w;
    }
    case CExpr::Kind::Not: return 1 + weight(std::get<CExpr::Not>(e.v).inner.get());
    default: return 1;
  }
}

size_t weight(const Constraint& c) {
  switch (c.kind()) {
    case Constraint::Kind::Arith: {
      const auto& a = std::get<Constraint::Arith>(c.v);
      return 1 + weight(a.lhs) + weight(a.rhs);
    }
    case Constraint::Kind::In: return 1 + std::get<Constraint::In>(c.v).list.size();
    case Constraint::Kind::Temporal: return 1 + std::get<Constraint::Temporal>(c.v).bounds.size();
    case Constraint::Kind::Group: return 1 + weight(std::get<Constraint::Group>(c.v).expr);
    default: return 1;
  }
}

size_t weight(const CeNode& n) {
  switch (n.kind()) {
    case CeNode::Kind::Pattern: return weight(std::get<Pattern>(n.v));
    case CeNode::Kind::And:
    case CeNode::Kind::Or: {
      const auto& items = n.kind() == CeNode::Kind::And ? std::get<CeNode::And>(n.v).items : std::get<CeNode::Or>(n.v).items;
      size_t w = 1;
      for (const CeNode& x : items) w += weight(x);
      return w;
    }
    case CeNode::Kind::Not: return 1 + weight(std::get<CeNode::Not>(n.v).inner.get());
    case CeNode::Kind::Exists: return 1 + weight(std::get<CeNode::Exists>(n.v).inner.get());
  }
  return 1;
}

size_t weight(const RhsExpr& e) {
  switch (e.kind()) {
    case RhsExpr::Kind::Neg: return 1 + weight(std::get<RhsExpr::Neg>(e.v).inner.get());
    case RhsExpr::Kind::Bin: {
      const auto& b = std::get<RhsExpr::Bin>(e.v);
      return 1 + weight(b.l.get()) + weight(b.r.get());
    }
    default: return 1;
  }
}

// One child is returned as it is; otherwise children of the same kind as the
// node being built are spliced in (one level).
CeNode pack(std::vector<CeNode> children, bool as_or) {
  if (children.size() == 1) return std::move(children[0]);
  std::vector<CeNode> list;
  list.reserve(children.size());
  // One level is enough because the callers pass children that are already flat: (A and B) and C
  // arrives as [And[A, B], C] and leaves as And[A, B, C].
  for (CeNode& c : children) {
    if (as_or ? is_or(c) : is_and(c)) {
      for (CeNode& g : items_of(c)) list.push_back(std::move(g));
    } else {
      list.push_back(std::move(c));
    }
  }
  return make(std::move(list), as_or);
}

// Distributes an And over its Or children: earlier children vary slowest.
CeNode pull_or_up(CeNode n) {
  // Handles the Or children of this And, not those deeper inside an alternative; normalize_ce runs
  // again after De Morgan and reaches these. (A or B) and (C or D) becomes the alternatives A C, A
  // D, B C, B D in that order.
  if (!is_and(n)) return n;
  auto& items = std::get<CeNode::And>(n.v).items;
  bool any_or = false;
  for (const CeNode& c : items) any_or = any_or || is_or(c);
  if (!any_or) return n;
  std::vector<std::vector<CeNode>> products(1);
  size_t total = 0;  // syntax nodes over all products built so far
  for (const CeNode& k : items) {
    const std::vector<CeNode> single{k};
    const std::vector<CeNode>& alts = is_or(k) ? std::get<CeNode::Or>(k.v).items : single;
    // Both limits are tested before the copies are made, so an exploding condition stops before it
    // takes up the memory. Parser::rule turns TooLarge into an error message.
    if (products.size() * alts.size() > kMaxBranches) throw TooLarge{};
    // With 2 products of 5 nodes in all and alternatives weighing 3 and 4, the new total is 5 * 2
    // + 2 * 7 = 24.
    size_t alt_nodes = 0;
    for (const CeNode& a : alts) alt_nodes += weight(a);
    // Every product is copied once per alternative and gains that alternative.
    total = total * alts.size() + products.size() * alt_nodes;
    if (total > kMaxExpandedNodes) throw TooLarge{};
    std::vector<std::vector<CeNode>> next;
    next.reserve(products.size() * alts.size());
    for (const auto& p : products) {
      for (const CeNode& a : alts) {
        next.push_back(p);
        next.back().push_back(a);
      }
    }
    products = std::move(next);
  }
  std::vector<CeNode> alts;
  alts.reserve(products.size());
  for (auto& p : products) alts.push_back(pack(std::move(p), false));
  return CeNode{CeNode::Or{std::move(alts)}};
}

bool has_bind(const Pattern& p) {
  for (const Constraint& c : p.constraints) {
    if (c.kind() == Constraint::Kind::Bind) return true;
  }
  return false;
}

// Both take a node of the consumed tree and move its pattern out.
Pattern leaf(CeNode& m) {
  // A bare pattern keeps its kind and its bindings here. Bindings are refused where a not/exists
  // directly wraps one pattern, while plain members of an And group may have them; Parser::rule
  // checks those for duplicates.
  if (auto* p = std::get_if<Pattern>(&m.v)) {
    if (p->acc) refuse("accumulate/collect inside not/exists groups is out of subset (D-089)");
    if (p->query_args) refuse("?query CEs inside not/exists are out of subset (D-057)");
    return std::move(*p);
  }
  CeNode* inner = nullptr;
  CeKind kind = CeKind::Not;
  if (auto* n = std::get_if<CeNode::Not>(&m.v)) {
    inner = &n->inner.get();
  } else if (auto* e = std::get_if<CeNode::Exists>(&m.v)) {
    inner = &e->inner.get();
    kind = CeKind::Exists;
  }
  if (inner) {
    const auto* p = std::get_if<Pattern>(&inner->v);
    // The wrapper can be folded into the pattern only if that pattern is positive, since kind
    // holds one value. not(not(A)) falls through to the refusal.
    if (p && p->kind == CeKind::Positive) {
      Pattern q = leaf(*inner);
      if (q.binding || has_bind(q)) refuse("bindings are not allowed in not/exists patterns");
      q.kind = kind;
      return q;
    }
  }
  refuse(kComposite);
}

// Turns the content of one not/exists into one pattern: not(A) gives A with kind Not, and not(A
// and B) gives a pattern of kind Not with A and B in nested. Expects a normalised tree; an Or
// still in x is refused.
Pattern lower_group(CeKind kind, CeNode& x) {
  if (const auto* p = std::get_if<Pattern>(&x.v); p && p->kind == CeKind::Positive && !p->nested) {
    Pattern q = leaf(x);
    if (q.binding || has_bind(q)) refuse("bindings are not allowed in not/exists patterns");
    q.kind = kind;
    return q;
  }
  if (auto* a = std::get_if<CeNode::And>(&x.v)) {
    const size_t n = a->items.size();
    // The count is taken after flattening: not((A and B) and C) has three members and passes, and
    // a fourth makes it fail.
    if (n < 2 || n > 3) {
      refuse("not/exists groups are limited to 2-3 inner patterns, got " + std::to_string(n) + " (D-089)");
    }
    Pattern g;
    g.kind = kind;
    std::vector<Pattern> members;
    members.reserve(n);
    for (CeNode& c : a->items) members.push_back(leaf(c));
    g.nested = std::move(members);
    return g;
  }
  refuse(kComposite);
}

}  // namespace

// Works bottom-up and consumes its argument. Children are normalised before pack sees them, which
// is what lets pack splice a single level.
CeNode normalize_ce(CeNode n) {
  switch (n.kind()) {
    case CeNode::Kind::Pattern: return n;
    case CeNode::Kind::And:
    case CeNode::Kind::Or: {
      const bool as_or = is_or(n);
      std::vector<CeNode> children;
      auto& items = items_of(n);
      children.reserve(items.size());
      for (CeNode& c : items) children.push_back(normalize_ce(std::move(c)));
      return pack(std::move(children), as_or);
    }
    case CeNode::Kind::Not:
    case CeNode::Kind::Exists: {
      const bool is_not = n.kind() == CeNode::Kind::Not;
      CeNode& x = is_not ? std::get<CeNode::Not>(n.v).inner.get() : std::get<CeNode::Exists>(n.v).inner.get();
      // An Or inside an And must come to the top first, or the test below would miss it: not(A and
      // (B or C)) gets A B and A C as alternatives and ends as not(A and B) and not(A and C).
      CeNode z = pull_or_up(normalize_ce(std::move(x)));
      if (is_or(z)) {
        // De Morgan: not(A or B) = not A and not B; exists(A or B) =
        // not(not A and not B).
        std::vector<CeNode> negs;
        for (CeNode& a : std::get<CeNode::Or>(z.v).items) negs.push_back(CeNode{CeNode::Not{std::move(a)}});
        CeNode conj{CeNode::And{std::move(negs)}};
        // The second pass flattens and treats each new Not in turn, since an alternative may still
        // contain an Or of its own.
        if (is_not) return normalize_ce(std::move(conj));
        // The negated alternatives become group members, so the limits in lower_group apply to
        // them: exists(A or B) gives a not over two not patterns, while four alternatives, or an
        // alternative that is an And, are refused.
        return normalize_ce(CeNode{CeNode::Not{std::move(conj)}});
      }
      if (is_not) return CeNode{CeNode::Not{std::move(z)}};
      return CeNode{CeNode::Exists{std::move(z)}};
    }
  }
  return n;
}

namespace {

// Branches under construction with the number of syntax nodes each holds.
struct Branches {
  std::vector<std::vector<Pattern>> b;
  std::vector<size_t> w;
  // Kept equal to the sum of w, with w parallel to b. Code that changes one without add has to
  // update the others itself, as the in-place path in expand does.
  size_t total = 0;

  void add(std::vector<Pattern> branch, size_t nodes) {
    b.push_back(std::move(branch));
    w.push_back(nodes);
    total += nodes;
  }
};

Branches single(Pattern p) {
  Branches out;
  const size_t w = weight(p);
  std::vector<Pattern> branch;
  branch.push_back(std::move(p));
  out.add(std::move(branch), w);
  return out;
}

// Consumes the tree: patterns are moved into the branches, and copied only
// where several branches share them.
Branches expand(CeNode n) {
  switch (n.kind()) {
    case CeNode::Kind::Pattern: return single(std::get<Pattern>(std::move(n.v)));
    case CeNode::Kind::And: {
      Branches acc;
      // A single empty branch of weight 0 to multiply into; an And without children thus gives one
      // empty branch.
      acc.add({}, 0);
      for (CeNode& c : std::get<CeNode::And>(n.v).items) {
        Branches e = expand(std::move(c));
        const size_t count = acc.b.size() * e.b.size();
        if (count > kMaxBranches) throw TooLarge{};
        // Each product branch holds a copy of one branch from each side.
        if (acc.total * e.b.size() + e.total * acc.b.size() > kMaxExpandedNodes) throw TooLarge{};
        // A child with one branch does not change the number of branches, so its patterns are
        // appended in place instead of building a new product.
        if (e.b.size() == 1) {
          for (size_t i = 0; i < acc.b.size(); ++i) {
            auto& dst = acc.b[i];
            // The last branch can take the patterns by move because no later one needs them;
            // moving earlier would leave the remaining branches with emptied patterns.
            if (i + 1 == acc.b.size()) {
              for (Pattern& p : e.b[0]) dst.push_back(std::move(p));
            } else {
              dst.insert(dst.end(), e.b[0].begin(), e.b[0].end());
            }
            acc.w[i] += e.w[0];
          }
          acc.total += acc.b.size() * e.w[0];
          continue;
        }
        Branches next;
        next.b.reserve(count);
        next.w.reserve(count);
        // Earlier conditions vary slowest: (A or B) and (C or D) yields [A, C], [A, D], [B, C],
        // [B, D]. Parser::rule numbers the rules in this order.
        for (size_t i = 0; i < acc.b.size(); ++i) {
          for (size_t j = 0; j < e.b.size(); ++j) {
            std::vector<Pattern> branch = acc.b[i];
            branch.insert(branch.end(), e.b[j].begin(), e.b[j].end());
            next.add(std::move(branch), acc.w[i] + e.w[j]);
          }
        }
        acc = std::move(next);
      }
      return acc;
    }
    // Alternatives are put one after another in source order, so sizes add up rather than
    // multiply, and the branches can be moved.
    case CeNode::Kind::Or: {
      Branches out;
      for (CeNode& c : std::get<CeNode::Or>(n.v).items) {
        Branches e = expand(std::move(c));
        if (out.b.size() + e.b.size() > kMaxBranches) throw TooLarge{};
        if (out.total + e.total > kMaxExpandedNodes) throw TooLarge{};
        for (size_t j = 0; j < e.b.size(); ++j) out.add(std::move(e.b[j]), e.w[j]);
      }
      return out;
    }
    case CeNode::Kind::Not:
    case CeNode::Kind::Exists: {
      const bool is_not = n.kind() == CeNode::Kind::Not;
      CeNode& x = is_not ? std::get<CeNode::Not>(n.v).inner.get() : std::get<CeNode::Exists>(n.v).inner.get();
      return single(lower_group(is_not ? CeKind::Not : CeKind::Exists, x));
    }
  }
  return {};
}

}  // namespace

size_t weight(const Pattern& p) {
  size_t w = 1;
  for (const Constraint& c : p.constraints) w += weight(c);
  if (p.query_args) w += p.query_args->size();
  if (p.nested) {
    for (const Pattern& m : *p.nested) w += weight(m);
  }
  return w;
}

// Actions are not part of the condition tree but are repeated in the rule of each branch, so
// Parser::rule holds this count against the number of branches.
size_t weight(const Action& a) {
  switch (a.kind()) {
    case Action::Kind::Insert: {
      size_t w = 1;
      for (const RhsExpr& e : std::get<Action::Insert>(a.v).args) w += weight(e);
      return w;
    }
    case Action::Kind::InsertLogical: {
      size_t w = 1;
      for (const RhsExpr& e : std::get<Action::InsertLogical>(a.v).args) w += weight(e);
      return w;
    }
    case Action::Kind::Set: return 1 + weight(std::get<Action::Set>(a.v).value);
    default: return 1;
  }
}

// Takes the result of normalize_ce: a not/exists that still holds an Or would be refused in
// lower_group. The weights can be dropped because the limits were enforced while the branches were
// built.
std::vector<std::vector<Pattern>> expand_ce(CeNode n) { return expand(std::move(n)).b; }

}  // namespace varlox::drl
