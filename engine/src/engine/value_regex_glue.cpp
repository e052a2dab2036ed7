/*
 * Compiles patterns and matches text with the rx library when its header is found at build time;
 * without it, compiling sets `err` and returns null, and a match attempt goes to `fault`.
 */
#include "engine/regex_glue.h"

#include "store/fault.h"

#if __has_include("rx/regex.h")
#include "rx/regex.h"
#define VARLOX_HAVE_RX 1
#endif

namespace varlox::engine {

#ifdef VARLOX_HAVE_RX
std::shared_ptr<const rx::Regex> compile_regex(std::string_view pattern, std::string& err) {
  auto r = rx::Regex::parse(pattern);
  if (!r) {
    // The parser's message goes out through `err`; null marks the failure.
    err = r.error();
    return nullptr;
  }
  return std::make_shared<const rx::Regex>(*r);
}

bool regex_accepts(const rx::Regex& re, std::string_view text) { return re.accepts(text); }
#else
std::shared_ptr<const rx::Regex> compile_regex(std::string_view, std::string& err) {
  err = "regular expressions are not available in this build";
  return nullptr;
}
bool regex_accepts(const rx::Regex&, std::string_view) { fault("regular expressions are not available in this build"); }
#endif

}  // namespace varlox::engine
