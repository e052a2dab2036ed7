// What the event components (EventClock, ShadowSet) ask of the layers above
// them: the pattern tests and the agenda of a rule, truth maintenance, the
// accumulate windows, and rule evaluation. The engine implements it. Every
// call is made once per operation on one rule, node or fact (never per tuple
// of a join), so the virtual call costs nothing that shows.
#pragma once

#include <cstddef>
#include <vector>

#include "store/value.h"

namespace varlox::engine {

class EventHost {
 public:
  virtual ~EventHost() = default;
  // The fact passes every single-fact test of pattern `pos` of `rule`.
  virtual bool passes_pattern(std::size_t rule, std::size_t pos, store::FactId fact) const = 0;
  // The number of activations queued for `rule`.
  virtual std::size_t queued_activations(std::size_t rule) const = 0;
  // The clock expired a live event fact: the next fire retracts it, and truth
  // maintenance must know it is going by expiry.
  virtual void event_expired(store::FactId fact) = 0;
  // After one advance, the live events it expired (in expiry order): they
  // are gone for every pattern from now on, although the next fire
  // retracts them only when it comes to rest.
  virtual void events_gone(const std::vector<store::FactId>& facts) = 0;
  // The fact leaves accumulate node `node` (a time window closed, or the
  // event expired).
  virtual void leave_window(std::size_t node, store::FactId fact) = 0;
  // Re-evaluates `rule` at once, forced (a not/exists pattern over an event
  // type sees the retraction of one of its facts without waiting).
  virtual void evaluate_now(std::size_t rule) = 0;
  // An advance is about to expire live events of these types (the clock
  // not yet moved): what waits to reach a timed not is brought there now.
  virtual void before_expiry(const std::vector<store::TypeId>& types) = 0;
};

}  // namespace varlox::engine
