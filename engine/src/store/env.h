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

// True when the variable is set.
bool is_set(const char* name);

}  // namespace varlox::env
