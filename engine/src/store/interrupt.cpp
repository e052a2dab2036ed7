/*
 * Turns an exhausted unit budget into a clock look and, when due, a hook call. Both slow paths go
 * through ask, which latches the request and sets the deadline; boundaries then return true, while
 * ticks throw once it passes.
 */
#include "store/interrupt.h"

#include <algorithm>

namespace varlox {

void InterruptPoll::begin() {
  left_ = kUnitsPerLook;
  requested_ = false;
  abandoning_ = false;
  // A fire shorter than one interval never calls the hook.
  if (hook.stop) next_ask_ = Clock::now() + timing.interval;
}

void InterruptPoll::ask(Clock::time_point now) {
  if (requested_ || now < next_ask_) return;
  const bool stop = hook.stop(hook.ctx);
  const Clock::time_point after = Clock::now();
  // With default timing, a hook that took 2 ms rests 16 ms; one that took 10 ms rests 40.
  next_ask_ = after + std::clamp<Clock::duration>(8 * (after - now), timing.interval, timing.max_interval);
  if (!stop) return;
  requested_ = true;
  deadline_ = after + timing.grace;
}

void InterruptPoll::slow_tick() {
  left_ = kUnitsPerLook;
  if (!hook.stop) return;
  const Clock::time_point now = Clock::now();
  if (!requested_) {
    ask(now);
    return;
  }
  if (now < deadline_) return;
  abandoning_ = true;
  throw FireInterrupted(false);
}

bool InterruptPoll::slow_boundary() {
  if (left_ <= 0) {
    left_ = kUnitsPerLook;
    if (hook.stop) ask(Clock::now());
  }
  return requested_;
}

}  // namespace varlox
