/*
 * Raises InternalFault, first bumping a per-thread count and storing the text, so both are already
 * up to date while the exception unwinds.
 */
#include "store/fault.h"

namespace varlox {

namespace {
thread_local uint64_t t_faults = 0;
thread_local std::string t_last_fault;
}  // namespace

uint64_t fault_count() { return t_faults; }
const std::string& last_fault_text() { return t_last_fault; }

void fault(const char* text) {
  ++t_faults;
  t_last_fault = text;
  throw InternalFault(text);
}
void fault(const std::string& text) {
  ++t_faults;
  t_last_fault = text;
  throw InternalFault(text);
}

}  // namespace varlox
