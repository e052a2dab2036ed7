// The compiler's and the evaluators' access to the engine's own regular
// expressions (module rx): parse once at compile time, share the parsed
// form between copies of a compiled rule, match whole texts.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace varlox::rx {
class Regex;
}

namespace varlox::engine {

// The parsed pattern, or null with `err` set to the parser's message.
std::shared_ptr<const rx::Regex> compile_regex(std::string_view pattern, std::string& err);

// Whole-text match (the text must match from its first to its last
// character).
bool regex_accepts(const rx::Regex& re, std::string_view text);

}  // namespace varlox::engine
