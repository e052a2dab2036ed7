// Tokens of the DRL lexer and their two text forms (display and debug),
// which messages quote.
#pragma once

#include <cstdint>
#include <string>

namespace varlox::drl {

// One token. Kinds in code order: Ident, StrLit, IntLit, IntMinLit, FloatLit,
// Sym. `text` holds the identifier, the string literal's unescaped text or
// the symbol; `i` the value of an IntLit; `f` the value of a FloatLit.
// IntMinLit is the digit run 9223372036854775808, valid only after a minus.
struct Tok {
  enum class Kind : uint8_t { Ident = 0, StrLit = 1, IntLit = 2, IntMinLit = 3, FloatLit = 4, Sym = 5 };
  Kind kind = Kind::Sym;
  std::string text;
  int64_t i = 0;
  double f = 0.0;

  bool is_ident() const { return kind == Kind::Ident; }
  bool is_ident(const char* word) const { return kind == Kind::Ident && text == word; }
  bool is_sym(const char* s) const { return kind == Kind::Sym && text == s; }
  bool is_dollar_ident() const { return kind == Kind::Ident && !text.empty() && text[0] == '$'; }

  // The form most messages show ("got {}").
  std::string display() const;
  // The tagged form (Ident("x"), IntLit(5), Sym("("), ...).
  std::string debug() const;
};

}  // namespace varlox::drl
