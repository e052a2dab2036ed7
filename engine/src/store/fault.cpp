#include "store/fault.h"

namespace varlox {

void fault(const char* text) { throw InternalFault(text); }
void fault(const std::string& text) { throw InternalFault(text); }

}  // namespace varlox
