// Views of a firing's facts, as reported outward: plain facts rendered from
// the store, aggregation results with their members, and "QueryArgs" views
// for query-call and groupby positions.
#include <algorithm>

#include "engine/engine.h"
#include "store/fault.h"

namespace varlox::engine {

// Wraps a bare value that has no fact of its own as a view with a single field, "value", so it can
// stand as a member beside rendered facts. The id is kNoFact for that reason.
FactView scalar_view(Value v) {
  FactView out;
  switch (v.kind()) {
    case Value::Kind::I64: out.type_name = "Long"; break;
    case Value::Kind::F64: out.type_name = "Double"; break;
    case Value::Kind::Str: out.type_name = "String"; break;
    case Value::Kind::Bool: out.type_name = "Boolean"; break;
    case Value::Kind::Null: out.type_name = "Null"; break;
    case Value::Kind::Dec: out.type_name = "BigDecimal"; break;
  }
  // Moves v away, so its kind has to be read before this point.
  out.fields.emplace_back("value", std::move(v));
  out.id = store::kNoFact;
  return out;
}

// Looks for the rule's pattern at tuple position pos. No such pattern, or one that is not a query
// call, gives nullopt, and firing_views then renders the fact itself.
std::optional<FactView> Engine::render_qargs(std::size_t r, std::size_t pos, FactId f) const {
  const CompiledRule& rule = rules.at(r);
  for (const CompiledPattern& p : rule.patterns) {
    if (!p.pos || *p.pos != pos) continue;
    if (!p.qce) return std::nullopt;
    FactView v;
    v.type_name = "QueryArgs";
    v.id = store::kNoFact;
    std::vector<std::optional<FactView>> members;
    for (std::size_t k = 0; k < p.qce->args.size(); ++k) {
      // A set bit k leaves member k empty; otherwise the member is field k of the row fact. With
      // three arguments and mask 0b101, only the middle one carries a value.
      if ((p.qce->input_mask >> (k & 63)) & 1u) {
        members.emplace_back(std::nullopt);
      } else {
        members.emplace_back(scalar_view(store.value(f, k)));
      }
    }
    v.members = std::move(members);
    return v;
  }
  return std::nullopt;
}

std::vector<FactView> Engine::firing_views(std::size_t r, const Tuple& t) const {
  std::vector<FactView> out;
  out.reserve(t.size());
  for (std::size_t p = 0; p < t.size(); ++p) {
    FactId f = t[p];
    if (auto q = render_qargs(r, p, f)) {
      out.push_back(std::move(*q));
      continue;
    }
    FactView v = store.render(f);
    // With all three tables empty, none of the lookups below could match, so the plain view is
    // final.
    if (collection_members.empty() && collection_values.empty() && groupby_row_types.empty()) {
      out.push_back(std::move(v));
      continue;
    }
    if (auto it = collection_members.find(f); it != collection_members.end()) {
      std::vector<std::optional<FactView>> m;
      for (FactId g : it->second) m.emplace_back(store.render(g));
      v.members = std::move(m);
    }
    // Runs after the member facts, so a fact found in both tables shows its values.
    if (auto it = collection_values.find(f); it != collection_values.end()) {
      std::vector<std::optional<FactView>> m;
      for (const Value& x : it->second) m.emplace_back(scalar_view(x));
      v.members = std::move(m);
    }
    TypeId ty = store.facts.at(f.v).type;
    // A groupby row is reported by its first two fields alone. The new view replaces v whole,
    // including members set above, but keeps the fact's id, unlike a query call's view.
    if (std::find(groupby_row_types.begin(), groupby_row_types.end(), ty) != groupby_row_types.end()) {
      FactView g;
      g.type_name = "QueryArgs";
      g.id = f;
      std::vector<std::optional<FactView>> m;
      m.emplace_back(scalar_view(store.value(f, 0)));
      m.emplace_back(scalar_view(store.value(f, 1)));
      g.members = std::move(m);
      v = std::move(g);
    }
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace varlox::engine
