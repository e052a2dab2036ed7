// Justification reports: why a logically inserted fact holds, and the list
// of every justified fact. Read-only.
#include "compiler/compiled_rule.h"
#include "tms/tms.h"
#include "store/fault.h"
#include "store/stable_sort.h"

namespace varlox::engine {

// Builds one view per key that currently has a materialised fact: its supports sorted by sequence
// number and its stated siblings still alive, with the views then sorted by fact id. The
// single-fact lookup runs this same full pass and picks its entry from the result, so it costs as
// much as the whole list.
std::vector<JustificationView> justifications(const TmsState& tms, const store::FactStore& store,
                                              const std::vector<CompiledRule>& rules) {
  std::vector<JustificationView> out;
  for (const auto& e : tms.entries) {
    if (!e || !e->materialised) continue;
    const FactId m = *e->materialised;
    JustificationView v;
    v.id = m;
    for (const Justif& j : e->justifs)
      v.supports.push_back(SupportView{rules.at(j.rule).name(), std::vector<FactId>(j.tuple.begin(), j.tuple.end()), j.seq});
    varlox::stable_sort(v.supports, [](const SupportView& a, const SupportView& b) { return a.seq < b.seq; });
    v.fact = store.render(m);
    for (FactId s : e->stated)
      if (store.alive(s)) v.stated_siblings.push_back(s);
    out.push_back(std::move(v));
  }
  varlox::stable_sort(out, [](const JustificationView& a, const JustificationView& b) { return a.id.v < b.id.v; });
  return out;
}

// Compares materialised ids only, so a stated fact gives nullopt even when it is listed as a
// sibling in another fact's view.
std::optional<JustificationView> why(const TmsState& tms, const store::FactStore& store,
                                    const std::vector<CompiledRule>& rules, FactId f) {
  for (JustificationView& v : justifications(tms, store, rules))
    if (v.id == f) return std::move(v);
  return std::nullopt;
}

}  // namespace varlox::engine
