// The user-facing failure of the expression language: a text that begins
// with the expression context, and the Python class it is raised as.
#pragma once

#include <string>

namespace varlox::expr {

struct Error {
  enum class Cls { Type, Value };
  Cls cls;
  std::string text;
};

[[noreturn]] inline void type_error(std::string text) { throw Error{Error::Cls::Type, std::move(text)}; }
[[noreturn]] inline void value_error(std::string text) { throw Error{Error::Cls::Value, std::move(text)}; }

}  // namespace varlox::expr
