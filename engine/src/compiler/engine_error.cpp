// EngineError: the message is kept bare for callers that add their own
// context, and the displayed text is built once, so what() never allocates.
#include "compiler/engine_error.h"

namespace varlox::engine {

EngineError::EngineError(std::string message)
    : message_(std::move(message)), display_("engine error: " + message_) {}

EngineError EngineError::from_parse(std::string_view text) {
  return EngineError("DRL parse error: " + std::string(text));
}

}  // namespace varlox::engine
