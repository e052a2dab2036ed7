// The result of an operation that can be refused with a user-facing message:
// either a value or the message text.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "store/fault.h"

namespace varlox::store {

struct Error {
  std::string message;
};

template <class T>
class Expected {
 public:
  Expected(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  Expected(Error e) : v_(std::in_place_index<1>, std::move(e.message)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // Reading the value of a refusal (or the error of a success) is a bug of
  // the caller: an internal fault, never a read of the wrong member.
  const T& value() const& {
    if (!has_value()) fault("value read from a refused result");
    return std::get<0>(v_);
  }
  // Moves the value out of a result about to be dropped.
  T value() && {
    if (!has_value()) fault("value read from a refused result");
    return std::move(std::get<0>(v_));
  }
  const T& operator*() const { return value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const {
    if (has_value()) fault("error read from a successful result");
    return std::get<1>(v_);
  }

 private:
  std::variant<T, std::string> v_;
};

// Success without a value, or a refusal message.
struct Done {};
using Status = Expected<Done>;
inline Status ok() { return Status(Done{}); }

}  // namespace varlox::store
