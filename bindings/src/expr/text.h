// Text forms shared by the messages of the expression language.
#pragma once

#include <string>
#include <string_view>

namespace varlox::expr {

// `s` in double quotes with backslash escapes for quotes, backslashes and
// non-printable characters (\t \r \n \0 \u{..}), as messages quote names.
std::string quoted(std::string_view s);

// The shortest round-trip text of a finite double, always with a fraction
// or an exponent: exponent form below 1e-4 (zero excepted) and from 1e16 up
// (1e16, 1.5e-7), positional otherwise (1.0, 0.25, -0.0). NaN/inf print as
// NaN, inf, -inf.
std::string f64_repr(double x);

// The shortest round-trip value written out positionally with no exponent
// and no fraction when integral (-2, 0.5, 0.0000001); NaN, inf, -inf.
std::string f64_plain(double x);

// Shortest scientific form with a one-digit mantissa and an exponent without
// '+' or padding (1.2345e3, 5e-2, 7e0). Finite non-negative input.
std::string f64_sci(double x);

// Shortest decimal digits of |x| (finite, non-zero) and the exponent E such
// that |x| = d0.d1d2... * 10^E.
void f64_digits(double x, std::string& digits, int& exp10);

}  // namespace varlox::expr
