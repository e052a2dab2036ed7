// Refusal of every operation on an engine that an internal fault left in a
// half-changed state. A broken invariant aborts the operation where it is
// found, so the staged lists, memories and queues may be partly updated;
// going on would trip over that state later, far from its cause.
#pragma once

#include <exception>
#include <string>

#include "engine/engine.h"
#include "store/env.h"
#include "store/fault.h"

namespace varlox::engine {

// Placed first in an operation: refuses the call when the engine faulted
// before, and marks the engine faulted when the call unwinds from a fault.
// It also takes the operation's snapshot of the trace switches, so that the
// node evaluations of one operation do not read the environment each time.
class FaultGate {
 public:
  explicit FaultGate(Engine& e) : e_(e), switches_(), faults_(fault_count()), unwinding_(std::uncaught_exceptions()) {
    if (e.fault_text)
      throw EngineError("the engine is unusable after an internal fault (" + *e.fault_text +
                        "); build a new session");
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
