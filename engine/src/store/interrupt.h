// Stopping a running fire from outside (a user's Ctrl-C, a deadline).
//
// The fire counts its work in cheap units (a firing, a candidate pair a node
// tests, a left tuple it keys, an entry a comparison index scans), looks at
// the clock every few hundred units and, every few milliseconds, asks the
// hook its caller installed whether to stop. Nothing heavier than a counter
// runs per firing or per pair.
//
// A stop is carried out at the next boundary between two firings, where the
// engine is consistent: the fire ends there, and the next fire takes up its
// loop where it stopped. A propagation that reaches no such boundary within
// a short grace (a join that runs for seconds inside one evaluation) is
// abandoned where it stands; its state is then half-changed, and the engine
// refuses every operation but reset (engine/fault_gate.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>

namespace varlox {

// Asked by a running fire (or query) whether it should stop (true: stop).
// Called at most every few milliseconds, never per firing, and only between
// the start and the end of a run; `ctx` is passed back as given.
struct InterruptHook {
  bool (*stop)(void* ctx) = nullptr;
  void* ctx = nullptr;
};

// Thrown out of the fire when the hook asked it to stop.
class FireInterrupted : public std::exception {
 public:
  explicit FireInterrupted(bool between_firings) : between_firings_(between_firings) {}
  const char* what() const noexcept override {
    return between_firings_ ? "fire interrupted between two firings"
                            : "fire interrupted in the middle of a propagation";
  }
  // True: the fire stopped between two firings, the engine is consistent
  // and the next fire goes on from there. False: a propagation was
  // abandoned midway and the engine accepts nothing but reset.
  bool between_firings() const { return between_firings_; }

 private:
  bool between_firings_;
};

// How often a running fire asks its hook, and how long a stop waits for a
// boundary between firings (tests ask at once, or never wait).
struct InterruptTiming {
  using Clock = std::chrono::steady_clock;
  // The least time between two calls of the hook. A hook that takes long
  // to answer (it waits for a lock) is asked less often, up to
  // `max_interval`, so that asking does not slow the fire down.
  Clock::duration interval = std::chrono::milliseconds(5);
  Clock::duration max_interval = std::chrono::milliseconds(40);
  // How long a requested stop waits for a boundary between firings before
  // the propagation under way is abandoned.
  Clock::duration grace = std::chrono::milliseconds(20);
};

class InterruptPoll {
 public:
  using Clock = InterruptTiming::Clock;
  // Work units between two looks at the clock (a tested pair is some 10 to
  // 50 ns of work; a look, some 20 ns), and the units one firing counts for.
  static constexpr int32_t kUnitsPerLook = 256;
  static constexpr int32_t kFiringUnits = 16;

  // Installed by the caller of a fire for its length; empty: never stop.
  InterruptHook hook;
  InterruptTiming timing;

  // At the start of a fire.
  void begin();
  // Work inside a propagation. Throws FireInterrupted(false) once a
  // requested stop has waited out the grace.
  void tick(int32_t units = 1) {
    left_ -= units;
    if (left_ <= 0) [[unlikely]]
      slow_tick();
  }
  // At a boundary between two firings: counts one firing; true when a stop
  // was requested (the caller stops there).
  bool at_boundary() {
    left_ -= kFiringUnits;
    if (left_ <= 0 || requested_) [[unlikely]]
      return slow_boundary();
    return false;
  }
  // A stop was requested during this fire.
  bool requested() const { return requested_; }
  // The propagation under way is being abandoned: what unwinds need not
  // empty the sets it worked on (reset rebuilds them), which for millions of
  // entries would hold the interrupt up.
  bool abandoning() const { return abandoning_; }

 private:
  void slow_tick();
  bool slow_boundary();
  void ask(Clock::time_point now);

  int32_t left_ = kUnitsPerLook;
  bool requested_ = false;
  bool abandoning_ = false;
  Clock::time_point next_ask_{};
  Clock::time_point deadline_{};
};

}  // namespace varlox
