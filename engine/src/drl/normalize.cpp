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

std::vector<CeNode>& items_of(CeNode& n) {
  if (auto* a = std::get_if<CeNode::And>(&n.v)) return a->items;
  return std::get<CeNode::Or>(n.v).items;
}

CeNode make(std::vector<CeNode> items, bool as_or) {
  if (as_or) return CeNode{CeNode::Or{std::move(items)}};
  return CeNode{CeNode::And{std::move(items)}};
}

// One child is returned as it is; otherwise children of the same kind as the
// node being built are spliced in (one level).
CeNode pack(std::vector<CeNode> children, bool as_or) {
  if (children.size() == 1) return std::move(children[0]);
  std::vector<CeNode> list;
  list.reserve(children.size());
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
  if (!is_and(n)) return n;
  auto& items = std::get<CeNode::And>(n.v).items;
  bool any_or = false;
  for (const CeNode& c : items) any_or = any_or || is_or(c);
  if (!any_or) return n;
  std::vector<std::vector<CeNode>> products(1);
  for (const CeNode& k : items) {
    const std::vector<CeNode> single{k};
    const std::vector<CeNode>& alts = is_or(k) ? std::get<CeNode::Or>(k.v).items : single;
    if (products.size() * alts.size() > kMaxBranches) throw TooLarge{};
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

Pattern leaf(const CeNode& m) {
  if (const auto* p = std::get_if<Pattern>(&m.v)) {
    if (p->acc) refuse("accumulate/collect inside not/exists groups is out of subset (D-089)");
    if (p->query_args) refuse("?query CEs inside not/exists are out of subset (D-057)");
    return *p;
  }
  const CeNode* inner = nullptr;
  CeKind kind = CeKind::Not;
  if (const auto* n = std::get_if<CeNode::Not>(&m.v)) {
    inner = &n->inner.get();
  } else if (const auto* e = std::get_if<CeNode::Exists>(&m.v)) {
    inner = &e->inner.get();
    kind = CeKind::Exists;
  }
  if (inner) {
    const auto* p = std::get_if<Pattern>(&inner->v);
    if (p && p->kind == CeKind::Positive) {
      Pattern q = leaf(*inner);
      if (q.binding || has_bind(q)) refuse("bindings are not allowed in not/exists patterns");
      q.kind = kind;
      return q;
    }
  }
  refuse(kComposite);
}

Pattern lower_group(CeKind kind, const CeNode& x) {
  if (const auto* p = std::get_if<Pattern>(&x.v); p && p->kind == CeKind::Positive && !p->nested) {
    Pattern q = leaf(x);
    if (q.binding || has_bind(q)) refuse("bindings are not allowed in not/exists patterns");
    q.kind = kind;
    return q;
  }
  if (const auto* a = std::get_if<CeNode::And>(&x.v)) {
    const size_t n = a->items.size();
    if (n < 2 || n > 3) {
      refuse("not/exists groups are limited to 2-3 inner patterns, got " + std::to_string(n) + " (D-089)");
    }
    Pattern g;
    g.kind = kind;
    std::vector<Pattern> members;
    members.reserve(n);
    for (const CeNode& c : a->items) members.push_back(leaf(c));
    g.nested = std::move(members);
    return g;
  }
  refuse(kComposite);
}

size_t pattern_count(const std::vector<std::vector<Pattern>>& bs) {
  size_t n = 0;
  for (const auto& b : bs) n += b.size();
  return n;
}

}  // namespace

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
      CeNode z = pull_or_up(normalize_ce(std::move(x)));
      if (is_or(z)) {
        // De Morgan: not(A or B) = not A and not B; exists(A or B) =
        // not(not A and not B).
        std::vector<CeNode> negs;
        for (CeNode& a : std::get<CeNode::Or>(z.v).items) negs.push_back(CeNode{CeNode::Not{std::move(a)}});
        CeNode conj{CeNode::And{std::move(negs)}};
        if (is_not) return normalize_ce(std::move(conj));
        return normalize_ce(CeNode{CeNode::Not{std::move(conj)}});
      }
      if (is_not) return CeNode{CeNode::Not{std::move(z)}};
      return CeNode{CeNode::Exists{std::move(z)}};
    }
  }
  return n;
}

// Consumes the tree: patterns are moved into the branches, and copied only
// where several branches share them.
std::vector<std::vector<Pattern>> expand_ce(CeNode n) {
  switch (n.kind()) {
    case CeNode::Kind::Pattern: {
      std::vector<std::vector<Pattern>> out(1);
      out[0].push_back(std::get<Pattern>(std::move(n.v)));
      return out;
    }
    case CeNode::Kind::And: {
      std::vector<std::vector<Pattern>> branches(1);
      for (CeNode& c : std::get<CeNode::And>(n.v).items) {
        std::vector<std::vector<Pattern>> e = expand_ce(std::move(c));
        const size_t count = branches.size() * e.size();
        if (count > kMaxBranches) throw TooLarge{};
        // Each product branch holds a copy of one branch from each side.
        if (branches.size() * pattern_count(e) + e.size() * pattern_count(branches) > kMaxExpandedPatterns) {
          throw TooLarge{};
        }
        if (e.size() == 1) {
          for (size_t b = 0; b < branches.size(); ++b) {
            auto& dst = branches[b];
            if (b + 1 == branches.size()) {
              for (Pattern& p : e[0]) dst.push_back(std::move(p));
            } else {
              dst.insert(dst.end(), e[0].begin(), e[0].end());
            }
          }
          continue;
        }
        std::vector<std::vector<Pattern>> next;
        next.reserve(count);
        for (const auto& b : branches) {
          for (const auto& eb : e) {
            next.push_back(b);
            next.back().insert(next.back().end(), eb.begin(), eb.end());
          }
        }
        branches = std::move(next);
      }
      return branches;
    }
    case CeNode::Kind::Or: {
      std::vector<std::vector<Pattern>> out;
      for (CeNode& c : std::get<CeNode::Or>(n.v).items) {
        std::vector<std::vector<Pattern>> e = expand_ce(std::move(c));
        if (out.size() + e.size() > kMaxBranches) throw TooLarge{};
        if (pattern_count(out) + pattern_count(e) > kMaxExpandedPatterns) throw TooLarge{};
        for (auto& b : e) out.push_back(std::move(b));
      }
      return out;
    }
    case CeNode::Kind::Not:
    case CeNode::Kind::Exists: {
      const bool is_not = n.kind() == CeNode::Kind::Not;
      const CeNode& x = is_not ? std::get<CeNode::Not>(n.v).inner.get() : std::get<CeNode::Exists>(n.v).inner.get();
      std::vector<std::vector<Pattern>> out(1);
      out[0].push_back(lower_group(is_not ? CeKind::Not : CeKind::Exists, x));
      return out;
    }
  }
  return {};
}

}  // namespace varlox::drl
