/*
 * Checks patterns and tests text columns against them with RE2, compiling the pattern anew in each
 * call and throwing RegexError for a bad one before any row is read.
 */
#include "expr/regex.h"

#include <re2/re2.h>

#include "expr/loops.h"
#include "store/fault.h"

namespace varlox::expr {
namespace {

RE2::Options options() {
  RE2::Options o;
  o.set_log_errors(false);  // errors are reported to the caller, not stderr
  return o;
}

}  // namespace

void check_regex(const std::string& pattern) {
  RE2 re(pattern, options());
  if (!re.ok()) throw RegexError{re.error()};
}

Ev regex_test(const Ev& x, const std::string& pattern, bool full) {
  const Column& c = *x.col;
  check(c.type == Dt::Utf8, "typechecked utf8");
  // The group keeps an alternation together: a|b becomes ^(?:a|b)$, whereas ^a|b$ would accept
  // every value that starts with a.
  std::string text = full ? "^(?:" + pattern + ")$" : pattern;
  RE2 re(text, options());
  if (!re.ok()) throw RegexError{re.error()};
  ColumnBuilder b(Dt::Bool, c.length);
  if (c.validity != nullptr) copy_bits(b.with_validity(), c.validity, c.offset, c.length);
  loops::pack(b.bits(), c.length, [&](int64_t i) {
    if (!c.is_valid(i)) return false;
    std::string_view s = c.str_at(i);
    return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), re);
  });
  return Ev{b.finish(), x.scalar};
}

}  // namespace varlox::expr
