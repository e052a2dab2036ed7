// The internal-fault error: a broken invariant inside the engine or the binding
// layer. It is not a user-facing error value: it aborts the current call with
// a fixed text, and the Python layer turns it into the module's
// BaseException-derived fault so that it is never mistaken for bad input.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace varlox {

class InternalFault : public std::runtime_error {
 public:
  explicit InternalFault(const std::string& text) : std::runtime_error(text) {}
  explicit InternalFault(const char* text) : std::runtime_error(text) {}
};

// Throws InternalFault with `text`. Kept out of line of the callers' hot paths.
[[noreturn]] void fault(const char* text);
[[noreturn]] void fault(const std::string& text);

// How many faults this thread has raised, and the text of the last one: an
// operation aborted by a fault can tell so while it unwinds.
uint64_t fault_count();
const std::string& last_fault_text();

// Checks an invariant that must hold; raises the internal fault with `text`
// when it does not.
inline void check(bool ok, const char* text) {
  if (!ok) [[unlikely]] fault(text);
}

}  // namespace varlox
