/*
 * Bridges the engine to rx: a pattern that fails to parse yields null and a message, and success
 * leaves `err` untouched.
 */
#include "values/regex_glue.h"

#include "rx/regex.h"

namespace varlox::engine {

std::shared_ptr<const rx::Regex> compile_regex(std::string_view pattern, std::string& err) {
  store::Expected<rx::Regex> r = rx::Regex::parse(pattern);
  if (!r) {
    err = r.error();
    return nullptr;
  }
  return std::make_shared<const rx::Regex>(*r);
}

bool regex_accepts(const rx::Regex& re, std::string_view text) { return re.accepts(text); }

}  // namespace varlox::engine
