// Refusal of every operation on an engine that an internal fault left in a
// half-changed state. A broken invariant aborts the operation where it is
// found, so the staged lists, memories and queues may be partly updated;
// going on would trip over that state later, far from its cause.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "store/env.h"
#include "store/fault.h"

namespace varlox::engine {

// Why the engine refuses operations, when it does: after an internal fault
// every operation, after an abandoned fire every operation but reset.
inline std::optional<std::string> unusable_text(const Engine& e) {
  if (!e.fault_text) return std::nullopt;
  if (e.fault_resettable)
    return "the engine is unusable: its last fire was interrupted in the middle of a propagation, which left "
           "working memory half-changed; reset() the session (its facts are cleared) or build a new one";
  return "the engine is unusable after an internal fault (" + *e.fault_text + "); build a new session";
}

// Placed first in an operation: refuses the call when the engine faulted
// before (reset, given `resetting`, is let through after an abandoned fire),
// and marks the engine faulted when the call unwinds from a fault. An
// operation that passes settles the fire an interrupt suspended: the state
// the next fire meets is no longer the suspended one. The gate also takes
// the operation's snapshot of the trace switches, so that the node
// evaluations of one operation do not read the environment each time.
class FaultGate {
 public:
  explicit FaultGate(Engine& e, bool resetting = false)
      : e_(e), switches_(), faults_(fault_count()), unwinding_(std::uncaught_exceptions()) {
    if (e.fault_text && !(resetting && e.fault_resettable)) throw EngineError(*unusable_text(e));
    if (!e.suspended_fire) return;
    if (resetting)
      e.suspended_fire.reset();
    else
      e.settle_suspended_fire();
  }
  ~FaultGate() {
    if (std::uncaught_exceptions() > unwinding_ && fault_count() != faults_ && !e_.fault_text)
      e_.fault_text = last_fault_text();
  }
  FaultGate(const FaultGate&) = delete;
  FaultGate& operator=(const FaultGate&) = delete;

 private:
  Engine& e_;
  env::SwitchScope switches_;
  uint64_t faults_;
  int unwinding_;
};

}  // namespace varlox::engine
