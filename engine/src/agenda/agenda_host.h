// What the agenda asks of the layers above it (rule evaluation, truth
// maintenance, the clock and the network), implemented by the engine. A call
// is a piece of real work (an evaluation, a drain, a release) or a question
// asked once per choice; the walks over the rules read the rules' records in
// place and call up only for a rule they bring up to date.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varlox::engine {

class AgendaHost {
 public:
  // What releasing at quiescence did: nothing was left; rules were woken
  // (the choice runs again); retractions were drained (a step).
  enum class Release : uint8_t { Nothing, Woke, Drained };

  // Brings a rule up to date: lazily (its pending evaluation, unforced) or
  // forced. `trace_label` names the step in the evaluation trace (none: no
  // line).
  virtual void evaluate(std::size_t rule, bool forced, const char* trace_label) = 0;
  // Evaluates the eager rules ahead of the choice, when there is anything
  // for it to do (eager rules, or facts truth maintenance materialised).
  virtual void flush_eager() = 0;
  // After rule `rule` fired: its own changes evaluated (forced unless a
  // rule of greater salience wants attention, `higher`, or an earlier one
  // of equal salience does, `peer`, and it holds no deferred retraction),
  // and the retractions deferred during the firing drained. False when the
  // step guard tripped meanwhile.
  virtual bool settle_fired(std::size_t rule, bool higher, bool peer) = 0;
  // Some retraction is deferred (truth maintenance), of any rule or of one.
  virtual bool any_deferred() const = 0;
  virtual bool has_deferred(std::size_t rule) const = 0;
  // Drains the retractions deferred for the rule about to be evaluated.
  virtual void drain_deferred(std::size_t rule) = 0;
  // Brings every pattern node of query q up to date (a pending query the
  // choice picked).
  virtual void drain_query(uint32_t query) = 0;
  // With nothing left to choose: releases due timers, expired events, the
  // retractions left for quiescence, and wakes rules whose exists nodes
  // hold staged work (event types).
  virtual Release release_at_quiescence() = 0;
  // For the agenda trace: every position of the rule is linked.
  virtual bool trace_linked(std::size_t rule) const = 0;
  // A hint, changing nothing: the rule is likely the candidate `ahead`
  // choices from now, so its records may start on their way into the cache
  // while the current choice fires (what they point to only one choice
  // ahead, once the records themselves have arrived).
  virtual void prefetch(std::size_t rule, int ahead) const {}

 protected:
  ~AgendaHost() = default;
};

}  // namespace varlox::engine
