// Refusal of every operation on an engine that an internal fault, or an
// operation abandoned midway, left in a half-changed state. A broken
// invariant aborts the operation where it is found; an interrupt, memory
// running out or a failure from below abandons it where it stands. Either
// way the staged lists, memories and queues may be partly updated; going on
// would trip over that state later, far from its cause.
#pragma once

#include <exception>
#include <new>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "store/env.h"
#include "store/fault.h"
#include "store/interrupt.h"

namespace varlox::engine {

// Placed first in an operation: refuses the call when the engine faulted
// before (reset, given `resetting`, is let through after an abandoned
// operation), and marks the engine faulted when the call unwinds from a
// fault. An operation that passes settles the fire an interrupt suspended:
// the state the next fire meets is no longer the suspended one. The gate also
// takes the operation's snapshot of the trace switches, so that the node
// evaluations of one operation do not read the environment each time.
//
// An operation that changes the engine calls `failed()` from a catch-all
// around its body: a failure other than the engine's own refusals (which
// leave a state the operation defines) can strike anywhere, and leaves the
// engine refusing all but reset.
class FaultGate {
 public:
  explicit FaultGate(Engine& e, const char* op, bool resetting = false)
      : e_(e), op_(op), switches_(), faults_(fault_count()), unwinding_(std::uncaught_exceptions()) {
    if (e.health_.fault_text || (e.health_.abandoned != Abandon::None && !resetting)) throw EngineError(*unusable_text(e));
    if (!e.suspended_fire) return;
    if (resetting)
      e.suspended_fire.reset();
    else
      e.settle_suspended_fire();
  }
  ~FaultGate() {
    if (std::uncaught_exceptions() > unwinding_ && fault_count() != faults_ && !e_.health_.fault_text) {
      try {
        e_.health_.fault_text = last_fault_text();
      } catch (...) {
        e_.health_.fault_text.emplace();  // refused all the same, without the text
      }
    }
  }
  FaultGate(const FaultGate&) = delete;
  FaultGate& operator=(const FaultGate&) = delete;

  // Called from a catch-all around the operation's body, which then
  // rethrows: marks the engine abandoned unless the exception is one that
  // leaves a defined state (an engine error, a fire stopped between two
  // firings) or an internal fault (the destructor marks that). Allocates
  // nothing it cannot do without: it may run out of memory itself.
  void failed() noexcept {
    Abandon why = Abandon::Failed;
    const char* detail = nullptr;
    try {
      throw;
    } catch (const EngineError&) {
      return;
    } catch (const InternalFault&) {
      return;
    } catch (const FireInterrupted& stop) {
      if (stop.between_firings()) return;
      why = Abandon::Interrupted;
    } catch (const std::bad_alloc&) {
      why = Abandon::OutOfMemory;
    } catch (const std::exception& x) {
      detail = x.what();
    } catch (...) {
    }
    if (e_.health_.fault_text) return;
    e_.health_.abandoned = why;
    e_.health_.abandoned_op = op_;
    e_.health_.abandoned_detail.clear();
    if (detail != nullptr) {
      try {
        e_.health_.abandoned_detail = detail;
      } catch (...) {
      }
    }
  }

 private:
  Engine& e_;
  const char* op_;
  env::SwitchScope switches_;
  uint64_t faults_;
  int unwinding_;
};

}  // namespace varlox::engine
