// Parked and deferred activations. A rule whose logical fact blocks its own
// `not` pattern would retract and re-fire forever; its activation is parked
// instead and revived when the blocker situation changes and it still
// matches, or dropped when its own facts die. Retractions reported while a
// forced evaluation runs are deferred and drained later, per rule, at the
// points the agenda and the eager flush name.
#include <algorithm>

#include "network/trace_text.h"
#include "tms/truth_maintenance.h"
#include "store/value_text.h"
#include "store/fault.h"

namespace varlox::engine {

namespace {

// Decides when a parked activation may return to the agenda and when a deferred delete is settled.
// parked_del, parked_not_churn and sweep_revive each react to a different event, take entries out
// of the shared parked list and push those that still match through the host. parked_del and
// sweep_revive revive only for a looping rule of static salience that is alone in its family.
// flush_drain works on the deferred list instead: it lets related rules evaluate first, then hands
// the delete to on_terminal_del.
std::string rt_dbg(std::size_t r, const Tuple& t) { return "r" + std::to_string(r) + " " + store::debug(t); }

}  // namespace

// True when a parked tuple of the rule equals t or is a prefix of it, so that the insertion is
// suppressed. With (f1) parked, (f1, f4) is answered with true and is parked as well, so that it
// can later be found by its full tuple.
bool TruthMaintenance::parked_prefix_takes_slow(std::size_t r, const Tuple& t) {
  auto extended = std::find_if(parked.begin(), parked.end(), [&](const auto& p) {
    return p.first == r && p.second.size() <= t.size() && std::equal(p.second.begin(), p.second.end(), t.begin());
  });
  if (extended == parked.end()) return false;
  if (extended->second.size() == t.size()) return true;
  // The match found first may be a shorter prefix although the full tuple is parked further on.
  for (const auto& q : parked)
    if (q.first == r && q.second == t) return true;
  if (tms_debug())
    tms_trace("TMS park-record r" + std::to_string(r) + " " + network::dbg::tuple(t) + " (prefix-suppressed ins)\n");
  parked.emplace_back(static_cast<uint32_t>(r), t);
  return true;
}

// True for a rule with exactly one not pattern placed before exactly one other pattern,
// InitialFact aside: InitialFact, not, positive gives counts 1 and 1 and positions 1 < 2. An
// exists pattern, acc, qce or a role other than plain rules it out. parked_del and sweep_revive
// keep the parking order for such rules and reverse it for the rest.
bool TruthMaintenance::not_leads_one_positive(std::size_t r) const {
  const CompiledRule& rule = low_.rules.at(r);
  const auto initial = low_.store.type_id("InitialFact");
  std::optional<std::size_t> not_at, pos_at;
  std::size_t nots = 0, positives = 0;
  for (std::size_t i = 0; i < rule.patterns.size(); ++i) {
    const CompiledPattern& p = rule.patterns[i];
    if (p.acc || p.qce || p.role.kind != SubRole::Kind::Plain) return false;
    if (p.kind == CeKind::Exists) return false;
    if (p.kind == CeKind::Positive && initial && p.type_id == *initial) continue;
    if (p.kind == CeKind::Not) {
      ++nots;
      not_at = i;
    } else {
      ++positives;
      pos_at = i;
    }
  }
  return nots == 1 && positives == 1 && *not_at < *pos_at;
}

// Looks at the tuple's own facts and not at blockers: true if one is dead or no longer passes the
// single-fact tests of a pattern bound to it. A retraction caused by a blocker alone gives false.
bool TruthMaintenance::left_death(std::size_t r, const Tuple& t) const {
  const store::FactStore& store = low_.store;
  for (FactId f : t)
    if (!store.alive(f)) return true;
  const CompiledRule& rule = low_.rules.at(r);
  for (std::size_t i = 0; i < rule.patterns.size(); ++i) {
    const CompiledPattern& p = rule.patterns[i];
    if (!p.pos || *p.pos >= t.size() || p.role.kind == SubRole::Kind::Member) continue;
    const FactId f = t[*p.pos];
    if (!store.alive(f) || !host_.alpha_passes(r, i, f)) return true;
  }
  return false;
}

void TruthMaintenance::parked_del(std::size_t r, const Tuple& t, network::Pos o) {
  auto it = std::find_if(parked.begin(), parked.end(),
                         [&](const auto& p) { return p.first == r && p.second == t; });
  if (it == parked.end() || !left_death(r, t)) return;
  if (tms_debug()) tms_trace("TMS park-del " + rt_dbg(r, t) + " (left-death, origin " + store::debug(o) + ")\n");
  parked.erase(it);

  const store::FactStore& store = low_.store;
  const std::vector<CompiledRule>& rules = low_.rules;
  const std::vector<uint64_t>& rule_family = low_.rule_family;
  const CompiledRule& rule = rules.at(r);
  // From here on the death of one tuple may revive others of the same rule, unless one of these
  // tests stops it; the last one refuses a change that originated in the rule's own family.
  if (rule.def.no_loop || !rule.salience.is_static) return;
  for (std::size_t x = 0; x < rules.size(); ++x)
    if (x != r && rule_family.at(x) == rule_family.at(r)) return;
  if (o && rule_family.at(*o) == rule_family.at(r)) return;

  std::vector<Tuple> cands;
  for (const auto& [pr, u] : parked) {
    if (pr != r || u.size() != t.size()) continue;
    bool ok = true;
    for (FactId f : u)
      if (!store.alive(f)) ok = false;
    for (std::size_t i = 0; i < rule.patterns.size() && ok; ++i) {
      const CompiledPattern& p = rule.patterns[i];
      if (!p.pos || *p.pos >= u.size() || p.role.kind == SubRole::Kind::Member) continue;
      if (!host_.alpha_passes(r, i, u[*p.pos])) ok = false;
    }
    if (ok) cands.push_back(u);
  }
  if (!not_leads_one_positive(r)) std::reverse(cands.begin(), cands.end());
  for (Tuple& u : cands) {
    if (tms_debug()) tms_trace("TMS park-revive " + rt_dbg(r, u) + "\n");
    auto pit = std::find_if(parked.begin(), parked.end(),
                            [&](const auto& p) { return p.first == r && p.second == u; });
    if (pit != parked.end()) parked.erase(pit);
    host_.push_activation(r, std::move(u));
  }
}

// Reacts to a fact that passes one of a parked rule's not patterns. The rule's entries leave
// parked, and each is either pushed back to the agenda or dropped for good, after a check of its
// facts, their pattern tests and the blockers. The churn activation, or the running one if churn
// is not set, stays parked.
void TruthMaintenance::parked_not_churn(FactId f) {
  if (parked.empty()) return;
  const store::FactStore& store = low_.store;
  const std::vector<CompiledRule>& rules = low_.rules;
  std::optional<std::pair<uint32_t, Tuple>> churn_act = churn ? churn : running;
  const TypeId ft = store.type_of(f);
  for (std::size_t R = 0; R < rules.size(); ++R) {
    bool has = false;
    for (const auto& p : parked)
      if (p.first == R) has = true;
    if (!has) continue;
    const CompiledRule& rule = rules[R];
    bool trig = false;
    for (std::size_t k = 0; k < rule.patterns.size() && !trig; ++k) {
      const CompiledPattern& p = rule.patterns[k];
      if (p.kind == CeKind::Not && p.type_id == ft && host_.alpha_passes(R, k, f)) trig = true;
    }
    if (!trig) continue;

    std::vector<Tuple> taken;
    std::erase_if(parked, [&](auto& p) {
      if (p.first != R) return false;
      if (churn_act && churn_act->first == R && churn_act->second == p.second) return false;
      taken.push_back(std::move(p.second));
      return true;
    });
    for (Tuple& u : taken) {
      bool drop = false;
      for (FactId g : u)
        if (!store.alive(g)) drop = true;
      for (std::size_t i = 0; i < rule.patterns.size() && !drop; ++i) {
        const CompiledPattern& p = rule.patterns[i];
        if (!p.pos || *p.pos >= u.size() || p.role.kind == SubRole::Kind::Member) continue;
        if (!store.alive(u[*p.pos]) || !host_.alpha_passes(R, i, u[*p.pos])) drop = true;
      }
      std::size_t positioned = 0;
      for (std::size_t m = 0; m < rule.patterns.size() && !drop; ++m) {
        const CompiledPattern& p = rule.patterns[m];
        if (p.kind == CeKind::Not && m > 0) {
          // The facts bound before pattern m form the left side to test. For positive, not,
          // positive, where both positives bind a fact, the not at m = 1 sees positioned = 1 and
          // hence the prefix (u[0]).
          Tuple prefix(u.begin(), u.begin() + static_cast<std::ptrdiff_t>(std::min(positioned, u.size())));
          if (host_.not_blocked(R, m, prefix)) drop = true;
        }
        if (p.pos) ++positioned;
      }
      if (drop) continue;
      if (tms_debug()) tms_trace("TMS churn-revive " + rt_dbg(R, u) + " (churn f" + store::debug(f) + ")\n");
      host_.push_activation(R, std::move(u));
    }
  }
}

// Lets rules that watch the coming victims' types through a not pattern evaluate while those facts
// are still live, so it must run before on_terminal_del. The rule's own family is skipped, as
// flush_drain has already evaluated it. For a no-loop or dynamic-salience rule, only rules of
// lower index go first.
void TruthMaintenance::churn_del_group(std::size_t r, const Tuple& t) {
  std::vector<FactId> victims = act_drop_victims(r, t);
  if (victims.empty()) return;
  const store::FactStore& store = low_.store;
  const std::vector<CompiledRule>& rules = low_.rules;
  const std::vector<uint64_t>& rule_family = low_.rule_family;
  std::vector<TypeId> vtypes;
  for (FactId v : victims) vtypes.push_back(store.type_of(v));
  const bool restrict = rules[r].def.no_loop || !rules[r].salience.is_static;
  const auto initial = store.type_id("InitialFact");
  for (std::size_t j = 0; j < rules.size(); ++j) {
    if (j == r) continue;
    if (restrict && j > r) continue;
    if (rule_family.at(j) == rule_family.at(r)) continue;
    bool watches = false, positive = false;
    for (const CompiledPattern& p : rules[j].patterns) {
      if (p.kind == CeKind::Not && std::find(vtypes.begin(), vtypes.end(), p.type_id) != vtypes.end()) watches = true;
      if (p.kind == CeKind::Positive && !(initial && p.type_id == *initial)) positive = true;
    }
    if (!watches || !positive) continue;
    // Off during the evaluation, so that retractions it reports are not deferred, and off again
    // afterwards for the on_terminal_del that follows in flush_drain.
    forced_eval = false;
    host_.evaluate_now(j);
    forced_eval = false;
  }
}

void TruthMaintenance::mf_teardown_reverse(std::size_t r, const Tuple& t) {
  const std::vector<CompiledRule>& rules = low_.rules;
  // The victims can be listed only while the activation still has its keys, hence the call ahead
  // of on_terminal_del.
  for (FactId v : act_drop_victims(r, t)) {
    const TypeId vt = low_.store.type_of(v);
    for (std::size_t g = 0; g < rules.size(); ++g) {
      const CompiledRule& rule = rules[g];
      for (std::size_t j = 1; j < rule.patterns.size(); ++j) {
        if (rule.patterns[j].kind != CeKind::Not || rule.patterns[j].type_id != vt) continue;
        host_.reverse_blocked(g, j, v);
      }
    }
  }
}

// Settles the rule's deferred deletes one by one and returns whether it settled at least one. Each
// round starts over with a fresh queue count and search, because evaluating other rules and
// cascading can change both the agenda and the deferred list. With all set, every entry of the
// rule qualifies; otherwise the flags and the queue decide.
[[gnu::hot]]
bool TruthMaintenance::flush_drain(std::size_t r, bool all, const char* phase) {
  const std::vector<CompiledRule>& rules = low_.rules;
  const std::vector<uint64_t>& rule_family = low_.rule_family;
  bool drained = false;
  for (;;) {
    // Most rules have nothing deferred: the agenda is not asked then.
    if (!has_deferred_of(static_cast<uint32_t>(r))) return drained;
    const std::size_t q = host_.queued(r);
    bool has_acc = false;
    for (const CompiledPattern& p : rules[r].patterns)
      if (p.acc) has_acc = true;
    auto it = std::find_if(deferred.begin(), deferred.end(), [&](const DeferredAct& d) {
      if (d.rule != r) return false;
      if (all) return true;
      // For a rule without acc, flags 0x01 go at once, while 0x05 need a queued activation; 0x02
      // go, but 0x16 stay; 0x08 go once q is not 0; 0x00 wait for a drain with all set.
      const uint8_t f = d.flags;
      if (!(f & 0x0B) && has_acc) return true;
      if ((f & 0x02) && !(f & 0x10)) return true;
      if ((f & 0x01) && (q != 0 || !(f & 0x04))) return true;
      return !(f & 0x01) && q != 0 && (f & 0x08);
    });
    if (it == deferred.end()) return drained;
    DeferredAct item = std::move(*it);
    deferred.erase(it);
    drained = true;
    if (tms_debug()) tms_trace(std::string("TMS drain[") + phase + "] " + rt_dbg(r, item.tuple) + "\n");
    for (std::size_t x = 0; x < rules.size(); ++x) {
      if (x == r || rule_family.at(x) != rule_family.at(r)) continue;
      forced_eval = false;
      host_.evaluate_now(x);
      forced_eval = false;
    }
    churn_del_group(r, item.tuple);
    if ((item.flags & 0x06) == 0x06) mf_teardown_reverse(r, item.tuple);
    on_terminal_del(r, item.tuple);
    // For such a rule the death of the tuple's own facts clears all its parked tuples, without
    // reviving them.
    if (rules[r].def.no_loop && not_leads_one_positive(r) && left_death(r, item.tuple))
      std::erase_if(parked, [&](const auto& p) { return p.first == r; });
  }
}

// Returns parked tuples of a rule to the agenda when f passes the rule's first positive pattern of
// f's type. All of the rule's entries are taken out of parked first, so one that fails the checks
// below is dropped and not parked again.
void TruthMaintenance::sweep_revive(FactId f, network::Pos origin) {
  if (parked.empty()) return;
  const store::FactStore& store = low_.store;
  const std::vector<CompiledRule>& rules = low_.rules;
  const std::vector<uint64_t>& rule_family = low_.rule_family;
  const TypeId ft = store.type_of(f);
  for (std::size_t r = 0; r < rules.size(); ++r) {
    bool has = false;
    for (const auto& p : parked)
      if (p.first == r) has = true;
    if (!has) continue;
    if (origin && rule_family.at(*origin) == rule_family.at(r)) continue;
    const CompiledRule& rule = rules[r];
    if (rule.def.no_loop || !rule.salience.is_static) continue;
    bool sibling = false;
    for (std::size_t q = 0; q < rules.size(); ++q)
      if (q != r && rule_family.at(q) == rule_family.at(r)) sibling = true;
    if (sibling) continue;
    std::optional<std::size_t> first;
    for (std::size_t i = 0; i < rule.patterns.size() && !first; ++i) {
      const CompiledPattern& p = rule.patterns[i];
      if (p.kind == CeKind::Positive && p.type_id == ft && p.pos) first = i;
    }
    if (!first || !host_.alpha_passes(r, *first, f)) continue;
    // L is the length a complete tuple needs: bound positions 0 and 2 give 3. Shorter parked
    // prefixes are therefore not revived.
    std::size_t L = 0;
    for (const CompiledPattern& p : rule.patterns)
      if (p.pos) L = std::max<std::size_t>(L, *p.pos + 1);
    std::vector<Tuple> taken;
    std::erase_if(parked, [&](auto& p) {
      if (p.first != r) return false;
      taken.push_back(std::move(p.second));
      return true;
    });
    if (!not_leads_one_positive(r)) std::reverse(taken.begin(), taken.end());
    for (Tuple& u : taken) {
      bool ok = u.size() >= L && std::find(u.begin(), u.end(), f) == u.end();
      for (FactId g : u)
        if (!store.alive(g)) ok = false;
      for (std::size_t j = 0; j < rule.patterns.size() && ok; ++j) {
        const CompiledPattern& p = rule.patterns[j];
        if (p.role.kind == SubRole::Kind::Member || !p.pos || *p.pos >= u.size()) continue;
        if (!store.alive(u[*p.pos]) || !host_.alpha_passes(r, j, u[*p.pos])) ok = false;
      }
      if (!ok) continue;
      if (tms_debug()) tms_trace("TMS sweep-revive " + rt_dbg(r, u) + " (death f" + store::debug(f) + ")\n");
      host_.push_activation(r, std::move(u));
    }
  }
}

}  // namespace varlox::engine
