// Environment switches. A variable counts as set when it holds valid UTF-8
// text, the empty text included; a variable that is unset or holds invalid
// UTF-8 counts as unset. Callers decide whether to read a switch at every use
// or to cache it; these helpers never cache.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varlox::env {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool valid_utf8(std::string_view s);

// The variable's text when it is set (see above), otherwise nullopt.
std::optional<std::string> get(const char* name);

// True when the variable is set (reads the environment without copying).
bool is_set(const char* name);

// The trace switches that node evaluations consult, read together.
struct Switches {
  bool trace = false;     // VARLO_TRACE is set
  bool jsr_tail = false;  // VARLO_JSR is exactly "tail"
  bool eval_debug = false;  // VARLO_EVAL_DEBUG is set
};

// Reads the switches from the environment now.
Switches read_switches();

// The switches in force on this thread: those of the innermost open
// SwitchScope (read from the environment when first asked for inside it),
// or read from the environment now when no scope is open. Node evaluations
// ask for them every time; the engine opens a scope at each of its
// operations, so one operation reads the environment at most once (an
// operation that evaluates nothing not at all), and a switch changed
// between two operations takes effect on the next one.
Switches switches();
// Tracing is off in all but debugging runs: the callers' trace blocks are
// laid out away from their hot code.
inline bool trace() { return __builtin_expect(switches().trace, false); }
inline bool jsr_tail() { return switches().jsr_tail; }

// Holds one snapshot of the switches for its lifetime on this thread.
class SwitchScope {
 public:
  SwitchScope();
  ~SwitchScope();
  SwitchScope(const SwitchScope&) = delete;
  SwitchScope& operator=(const SwitchScope&) = delete;

 private:
  friend Switches switches();
  Switches own_;
  bool read_ = false;
  SwitchScope* outer_;
};

}  // namespace varlox::env
