// The error of an engine operation that fails for a reason the user can act
// on (a rule the compiler refuses, a bad call); a broken invariant is a
// varlox::InternalFault instead (store/fault.h).
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace varlox::engine {

// An engine error: the message the user sees, "engine error: {message}"
// when displayed (what()).
class EngineError : public std::exception {
 public:
  explicit EngineError(std::string message);
  const char* what() const noexcept override { return display_.c_str(); }
  const std::string& message() const { return message_; }
  // The error of a DRL parse failure: "DRL parse error: {text}".
  static EngineError from_parse(std::string_view text);

 private:
  std::string message_;
  std::string display_;
};

}  // namespace varlox::engine
