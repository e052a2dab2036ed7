// The one place for the text forms of the engine's values.
//
// Debug form (what a message writes as {:?}): I64(5), F64(1.0), Str("a\n"),
// Bool(true), Null, Dec { u: 1250, s: 2 }, FieldType I64 / Dec { p: 10, s: 2 },
// FactId(3), TypeId(0), KeyVal I(42) / F(bits) / S("x") / B(true) / Null /
// D(1250, 2); texts in double quotes with escapes; characters in single
// quotes; optionals as Some(x) / None; sequences as [a, b]; pairs as (a, b).
// Plain integers print as decimal numbers.
//
// Display form (what a message writes as {}): texts as they are, integers in
// decimal, doubles without exponent (1, 0.5, 10000000000000000, NaN, inf).
//
// `debug_to(out, x)` appends; `debug(x)` returns the text. Other modules give
// their own types a `debug_to(std::string&, const T&)` in their namespace;
// the sequence and optional forms find it by argument-dependent lookup.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "store/utf8.h"
#include "store/value.h"

namespace varlox::store {

// Doubles -------------------------------------------------------------------

// Debug form: NaN, inf, -inf, 0.0, -0.0; shortest round-trip digits in plain
// notation with at least one fraction digit for 1e-4 <= |x| < 1e16, else
// exponent notation (1e16, 1.5e300, 2.5e-7).
void append_f64_debug(std::string& out, double x);
std::string f64_debug(double x);

// Display form: shortest round-trip digits, never an exponent, no fraction
// for integral values (1, -0, 0.1, 10000000000000000, 0.0000001), NaN, inf.
void append_f64_display(std::string& out, double x);
std::string f64_display(double x);

// Texts and characters ---------------------------------------------------------

// True when the debug form writes `c` as \u{...}: not printable (control,
// format, separators other than the space, surrogate, private use,
// unassigned) or grapheme-extending.
bool char_needs_unicode_escape(char32_t c);

// The text in double quotes: \\ \" \t \r \n \0 and \u{hex} for the
// characters above; everything else (the single quote included) as it is.
void append_debug_str(std::string& out, std::string_view s);
std::string debug_str(std::string_view s);

// One character in single quotes: like a text, except that the single quote
// is escaped and the double quote is not ('\\', '\'', '"').
void append_debug_char(std::string& out, char32_t c);
std::string debug_char(char32_t c);

// Integers --------------------------------------------------------------------

void append_i128(std::string& out, i128 v);

// debug_to overloads ------------------------------------------------------------

inline void debug_to(std::string& out, int64_t v) { out += std::to_string(v); }
inline void debug_to(std::string& out, uint64_t v) { out += std::to_string(v); }
inline void debug_to(std::string& out, int32_t v) { out += std::to_string(v); }
inline void debug_to(std::string& out, uint32_t v) { out += std::to_string(v); }
inline void debug_to(std::string& out, uint8_t v) { out += std::to_string(v); }
inline void debug_to(std::string& out, i128 v) { append_i128(out, v); }
inline void debug_to(std::string& out, bool v) { out += v ? "true" : "false"; }
inline void debug_to(std::string& out, double v) { append_f64_debug(out, v); }
inline void debug_to(std::string& out, char32_t c) { append_debug_char(out, c); }
inline void debug_to(std::string& out, std::string_view s) { append_debug_str(out, s); }
inline void debug_to(std::string& out, const std::string& s) { append_debug_str(out, s); }
inline void debug_to(std::string& out, const char* s) { append_debug_str(out, s); }

void debug_to(std::string& out, const Value& v);
void debug_to(std::string& out, const FieldType& t);
void debug_to(std::string& out, const KeyVal& k);
void debug_to(std::string& out, const Dec& d);  // Dec { u: .., s: .. }
inline void debug_to(std::string& out, FactId f) {
  out += "FactId(";
  out += std::to_string(f.v);
  out += ')';
}
inline void debug_to(std::string& out, TypeId t) {
  out += "TypeId(";
  out += std::to_string(t.v);
  out += ')';
}

template <class T>
void debug_to(std::string& out, const std::optional<T>& o);
template <class A, class B>
void debug_to(std::string& out, const std::pair<A, B>& p);
template <class... Ts>
void debug_to(std::string& out, const std::tuple<Ts...>& t);
template <class T>
void debug_to(std::string& out, std::span<const T> s);
template <class T, class Alloc>
void debug_to(std::string& out, const std::vector<T, Alloc>& v);
template <class T, std::size_t N>
void debug_to(std::string& out, const boost::container::small_vector<T, N>& v);

// Appends `[a, b, ...]` for any iterable of debug-printable items.
template <class It>
void debug_seq_to(std::string& out, It first, It last) {
  out += '[';
  bool sep = false;
  for (; first != last; ++first) {
    if (sep) out += ", ";
    sep = true;
    debug_to(out, *first);
  }
  out += ']';
}

template <class T>
void debug_to(std::string& out, const std::optional<T>& o) {
  if (!o) {
    out += "None";
    return;
  }
  out += "Some(";
  debug_to(out, *o);
  out += ')';
}
template <class A, class B>
void debug_to(std::string& out, const std::pair<A, B>& p) {
  out += '(';
  debug_to(out, p.first);
  out += ", ";
  debug_to(out, p.second);
  out += ')';
}
template <class... Ts>
void debug_to(std::string& out, const std::tuple<Ts...>& t) {
  out += '(';
  std::size_t i = 0;
  std::apply([&](const auto&... xs) { ((out += (i++ ? ", " : ""), debug_to(out, xs)), ...); }, t);
  if (sizeof...(Ts) == 1) out += ',';
  out += ')';
}
template <class T>
void debug_to(std::string& out, std::span<const T> s) {
  debug_seq_to(out, s.begin(), s.end());
}
template <class T, class Alloc>
void debug_to(std::string& out, const std::vector<T, Alloc>& v) {
  debug_seq_to(out, v.begin(), v.end());
}
template <class T, std::size_t N>
void debug_to(std::string& out, const boost::container::small_vector<T, N>& v) {
  debug_seq_to(out, v.begin(), v.end());
}

// The debug form of anything printable above.
template <class T>
std::string debug(const T& x) {
  std::string out;
  debug_to(out, x);
  return out;
}

// The debug form `[a, b, ...]` of any iterable of debug-printable items
// (sets and other containers that have no debug_to of their own).
template <class C>
std::string debug_seq(const C& c) {
  std::string out;
  debug_seq_to(out, c.begin(), c.end());
  return out;
}

// Display forms ---------------------------------------------------------------

inline void display_to(std::string& out, std::string_view s) { out += s; }
inline void display_to(std::string& out, int64_t v) { out += std::to_string(v); }
inline void display_to(std::string& out, uint64_t v) { out += std::to_string(v); }
inline void display_to(std::string& out, int32_t v) { out += std::to_string(v); }
inline void display_to(std::string& out, uint32_t v) { out += std::to_string(v); }
inline void display_to(std::string& out, i128 v) { append_i128(out, v); }
inline void display_to(std::string& out, bool v) { out += v ? "true" : "false"; }
inline void display_to(std::string& out, double v) { append_f64_display(out, v); }
inline void display_to(std::string& out, char32_t c) { utf8_append(out, c); }

template <class T>
std::string display(const T& x) {
  std::string out;
  display_to(out, x);
  return out;
}

}  // namespace varlox::store
