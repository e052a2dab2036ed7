// The fire loop: prime the network on the first fire, then repeatedly ask
// the agenda for a rule, take one of its activations, run its actions and
// record the firing, until the agenda is quiescent or a limit is hit.
#include <algorithm>

#include "engine/engine.h"
#include "engine/fault_gate.h"
#include "store/env.h"
#include "store/fault.h"

namespace varlox::engine {

namespace {

std::string fire_limit_message(const Engine& e, uint64_t limit) {
  std::string msg = "fire limit " + std::to_string(limit) + " reached (non-terminating?)";
  if (e.tms.parked_rules.empty()) return msg;
  std::vector<std::string> names;
  for (uint32_t r : e.tms.parked_rules) names.push_back(e.rules.at(r).name());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  msg += "; self-defeating insertLogical relay: rule(s) ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) msg += ", ";
    msg += names[i];
  }
  msg += " derive facts that falsify their own 'not' support";
  return msg;
}

}  // namespace

std::vector<Firing> Engine::fire_all(uint64_t limit) {
  FiringLog log = fire(limit);
  std::vector<Firing> out;
  out.reserve(log.size());
  for (std::size_t k = 0; k < log.size(); ++k) out.push_back(firing(log, k));
  return out;
}

FiringLog Engine::fire(uint64_t limit) {
  FaultGate gate(*this);
  EvalErrorScope scope(eval_error);
  in_fire_loop = false;
  eval_debug = env::is_set("VARLO_EVAL_DEBUG");
  agenda_debug = env::is_set("VARLO_AG_DEBUG");
  tms.parked_rules.clear();
  for (TrieNode& t : nodes) t.first_left.restore_pos.clear();

  const bool first = !primed;
  if (!primed) {
    primed = true;
    for (TrieNode& t : nodes) t.node.multi_term_priming = t.subscribers.size() >= 2;
    for (TrieNode& t : nodes) {
      const auto& subs = t.subscribers;
      for (std::size_t i = 1; i < subs.size(); ++i) {
        if (subs[i].tag != Subscriber::Tag::NextNode) continue;
        for (std::size_t j = i + 1; j < subs.size(); ++j) {
          if (subs[j].tag == Subscriber::Tag::Terminal) {
            nodes.at(subs[i].index).node.peer_node = true;
            break;
          }
        }
      }
    }
    const std::size_t count = store.facts.size();
    for (uint32_t i = 0; i < count; ++i) {
      if (!store.facts[i].alive) continue;
      FactId f{i};
      StageSnapshot snap;
      if (!events.empty()) snap = stage_snapshot();
      on_insert(f, std::nullopt);
      flushing_type = store.facts[i].type;
      stream_flush_ex(std::move(snap), false);
      flushing_type.reset();
    }
  }
  drain_acc_pending();
  deliver_flush_out();
  shadows_catch_up(first);

  in_fire_loop = true;
  FiringLog firings;
  begin_firing_log(firings);
  std::optional<std::size_t> last;
  for (;;) {
    std::optional<std::size_t> next = next_activation(last);
    if (!next) break;
    if (agenda_error) {
      std::string msg = std::move(*agenda_error);
      agenda_error.reset();
      throw EngineError(msg);
    }
    if (firings.size() >= limit) throw EngineError(fire_limit_message(*this, limit));
    const std::size_t b = *next;
    RuleNet& B = rule_nets[b];
    if (!B.picked) {
      B.picked = true;
      if (!external_update_seen && std::find(firing_log.begin(), firing_log.end(), b) == firing_log.end() &&
          !B.node_at.empty())
        d359_termq_reorder(b);
    }
    check(!B.acts.empty(), "pick idx in queue");
    ActQueue::iterator pick = rules[b].salience.is_static ? static_pick(b) : B.acts.best_by_salience();
    Act act = B.acts.erase(pick);
    if (auto err = execute_rhs(b, act.tuple)) throw EngineError(*err);
    if (!rules[b].salience.is_static && !B.acts.empty()) {
      int32_t top = B.acts.max_salience();
      if (top != B.top_salience) B.top_salience = top;
    }
    record_firing(firings, b, act.tuple);
    firing_log.push_back(b);
    last = b;
  }
  in_fire_loop = false;
  if (agenda_error) {
    std::string msg = std::move(*agenda_error);
    agenda_error.reset();
    throw EngineError(msg);
  }
  for (TrieNode& t : nodes) t.first_left.restore_pos.clear();
  for (RuleNet& net : rule_nets) {
    if (net.bf) net.bf->output.clear(), net.bf->output_index.clear();
    if (net.ex) net.ex->output.clear(), net.ex->output_index.clear();
    if (net.pn) net.pn->output.clear(), net.pn->output_index.clear();
    if (net.px) net.px->output.clear(), net.px->output_index.clear();
    net.movable.clear();
  }
  for (TrieNode& t : nodes)
    if (t.node.has_temporal) t.node.epoch_reset(arrival);
  ++fire_epoch;
  ++fire_count;
  if (auto msg = take_eval_error()) throw EngineError(*msg);
  return firings;
}

}  // namespace varlox::engine
