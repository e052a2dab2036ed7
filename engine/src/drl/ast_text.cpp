/*
 * Renders front-end values as text for messages and keys, and turns keywords back into temporal
 * operators and rounding modes. String and character forms all pass through append_debug_char,
 * which escapes one decoded character at a time; the literal, argument and token forms are built
 * on top of them. Enumerations are printed by using their numeric value as an index into a name
 * table, so a table must list its names in enumerator order. The two keyword parsers do the
 * reverse, casting the index of the matching word to a code.
 */
#include "drl/ast_text.h"

#include <cstdio>
#include <cstdlib>

#include "drl/lexer.h"
#include "drl/token.h"
#include "store/value_text.h"

namespace varlox::drl {

namespace {

void append_hex_escape(std::string& out, char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
  out += buf;
}

// Expects a decoded code point, not a byte: 0x80 to 0x9F also occur as continuation bytes inside
// ordinary UTF-8 characters.
bool is_control(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

// One character of a debug-form string or char literal delimited by
// `quote` (which is escaped, the other quote is not).
void append_debug_char(std::string& out, char32_t c, char32_t quote) {
  // Tested before the switch so that just the active delimiter gets a backslash; the other quote
  // falls through to the default case and is copied as is.
  if (c == quote) {
    out += '\\';
    out += static_cast<char>(quote);
    return;
  }
  switch (c) {
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case 0: out += "\\0"; break;
    default:
      if (is_control(c)) append_hex_escape(out, c);
      else append_utf8(out, c);
  }
}

}  // namespace

void append_debug_str(std::string& out, std::string_view s) {
  out.push_back('"');
  // Decoding first lets the control test see whole characters. A byte that is not valid UTF-8
  // decodes to U+FFFD and is written as that character.
  for (char32_t c : decode_utf8(s)) append_debug_char(out, c, '"');
  out.push_back('"');
}

std::string debug_str(std::string_view s) {
  std::string out;
  // Room for the text and its two quotes; each escape may still make the string grow.
  out.reserve(s.size() + 2);
  append_debug_str(out, s);
  return out;
}

std::string debug_char(char32_t c) {
  std::string out = "'";
  append_debug_char(out, c, '\'');
  out += "'";
  return out;
}

std::string to_debug(const Literal& lit) {
  switch (lit.kind()) {
    case Literal::Kind::I64: return "I64(" + std::to_string(lit.as_i64()) + ")";
    case Literal::Kind::F64: return "F64(" + store::f64_debug(lit.as_f64()) + ")";
    // Quoting through debug_str keeps a quote inside the text distinct from the closing one.
    case Literal::Kind::Str: return "Str(" + debug_str(lit.as_str()) + ")";
    case Literal::Kind::Bool: return lit.as_bool() ? "Bool(true)" : "Bool(false)";
    case Literal::Kind::Null: return "Null";
  }
  return "Null";
}

std::string to_debug(CmpOp op) {
  static const char* const k[] = {"Eq", "Ne", "Lt", "Le", "Gt", "Ge"};
  // A value beyond the table yields "?" instead of reading past its end.
  const auto i = static_cast<size_t>(op);
  return i < 6 ? k[i] : "?";
}

// The result points to a string literal, so it stays valid for the whole run and must not be
// freed.
const char* cmp_op_text(CmpOp op) {
  static const char* const k[] = {"==", "!=", "<", "<=", ">", ">="};
  const auto i = static_cast<size_t>(op);
  return i < 6 ? k[i] : "?";
}

std::string to_debug(CeKind kind) {
  static const char* const k[] = {"Positive", "Not", "Exists"};
  const auto i = static_cast<size_t>(kind);
  return i < 3 ? k[i] : "?";
}

std::string to_debug(AccFunc func) {
  static const char* const k[] = {"Sum",     "Count",       "Average",    "Min",         "Max",
                                  "Collect", "CollectList", "CollectSet", "AverageExact"};
  const auto i = static_cast<size_t>(func);
  return i < 9 ? k[i] : "?";
}

// Uses the same order as the table in AllenOp::from_keyword: "metby" is index 4 there and MetBy is
// index 4 here. Change both together. Codes from 13 up print as None.
std::string to_debug(AllenOp op) {
  static const char* const k[] = {"After",    "Before",       "Coincides", "Meets",    "MetBy",
                                  "Overlaps", "OverlappedBy", "During",    "Includes", "Starts",
                                  "StartedBy", "Finishes",    "FinishedBy"};
  const auto i = static_cast<size_t>(op.code);
  return i < 13 ? k[i] : "None";
}

// Shares its order with the table in RoundMode::parse, where "half_even" is index 6, as HalfEven
// is here.
std::string to_debug(RoundMode mode) {
  static const char* const k[] = {"Up", "Down", "Ceiling", "Floor", "HalfUp", "HalfDown", "HalfEven"};
  const auto i = static_cast<size_t>(mode.code);
  return i < 7 ? k[i] : "Absent";
}

std::string to_debug(const RhsArg& arg) {
  switch (arg.kind()) {
    case RhsArg::Kind::Lit: return "Lit(" + to_debug(std::get<RhsArg::Lit>(arg.v)) + ")";
    case RhsArg::Kind::Var: return "Var(" + debug_str(std::get<RhsArg::Var>(arg.v).name) + ")";
    case RhsArg::Kind::Getter: {
      const auto& g = std::get<RhsArg::Getter>(arg.v);
      return "Getter { var: " + debug_str(g.var) + ", field: " + debug_str(g.field) + " }";
    }
  }
  return "?";
}

// The match is exact and case-sensitive. An unknown word is no error here but yields None, which
// the caller has to check for.
AllenOp AllenOp::from_keyword(std::string_view w) {
  static const char* const k[] = {"after",    "before",       "coincides", "meets",    "metby",
                                  "overlaps", "overlappedby", "during",    "includes", "starts",
                                  "startedby", "finishes",    "finishedby"};
  for (uint8_t i = 0; i < 13; ++i) {
    if (w == k[i]) return AllenOp(static_cast<Code>(i));
  }
  return AllenOp(None);
}

RoundMode RoundMode::parse(std::string_view w) {
  static const char* const k[] = {"up", "down", "ceiling", "floor", "half_up", "half_down", "half_even"};
  for (uint8_t i = 0; i < 7; ++i) {
    if (w == k[i]) return RoundMode(static_cast<Code>(i));
  }
  // An unknown mode word gives Absent instead of throwing.
  return RoundMode(Absent);
}

// The form used in parser messages after "got": names and symbols appear bare, strings quoted and
// escaped.
std::string Tok::display() const {
  switch (kind) {
    case Kind::Ident: return std::string(text);
    case Kind::StrLit: return debug_str(text);
    case Kind::IntLit: return std::to_string(i);
    // The lexer sets no integer value for this kind, because 2^63 does not fit in int64_t, so the
    // digits are spelled out.
    case Kind::IntMinLit: return "9223372036854775808";
    case Kind::FloatLit: return store::f64_display(f);
    case Kind::Sym: return std::string(text);
  }
  return std::string(text);
}

// Unlike display(), names the token kind and quotes identifiers and symbols as well, for example
// Ident("age").
std::string Tok::debug() const {
  switch (kind) {
    case Kind::Ident: return "Ident(" + debug_str(text) + ")";
    case Kind::StrLit: return "StrLit(" + debug_str(text) + ")";
    case Kind::IntLit: return "IntLit(" + std::to_string(i) + ")";
    case Kind::IntMinLit: return "IntMinLit";
    case Kind::FloatLit: return "FloatLit(" + store::f64_debug(f) + ")";
    case Kind::Sym: return "Sym(" + debug_str(text) + ")";
  }
  return std::string(text);
}

}  // namespace varlox::drl
