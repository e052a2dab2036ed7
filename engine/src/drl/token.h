// Tokens of the DRL lexer and their two text forms (display and debug),
// which messages quote.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varlox::drl {

// One token. Kinds in code order: Ident, StrLit, IntLit, IntMinLit, FloatLit,
// Sym. `text` holds the identifier, the string literal's unescaped text or
// the symbol (a view into the source text or into the lexer's string store,
// both of which outlive the parse); `i` the value of an IntLit; `f` the value
// of a FloatLit.
// IntMinLit is the digit run 9223372036854775808, valid only after a minus.
struct Tok {
  enum class Kind : uint8_t { Ident = 0, StrLit = 1, IntLit = 2, IntMinLit = 3, FloatLit = 4, Sym = 5 };
  Kind kind = Kind::Sym;
  std::string_view text;
  union {
    int64_t i = 0;
    double f;
  };

  bool is_ident() const { return kind == Kind::Ident; }
  // Word and symbol tests take string literals, so their lengths are known
  // at compile time.
  template <size_t N>
  bool is_ident(const char (&word)[N]) const {
    return kind == Kind::Ident && text == std::string_view(word, N - 1);
  }
  template <size_t N>
  bool is_sym(const char (&s)[N]) const {
    return kind == Kind::Sym && text == std::string_view(s, N - 1);
  }
  bool is_dollar_ident() const { return kind == Kind::Ident && !text.empty() && text[0] == '$'; }

  // The form most messages show ("got {}").
  std::string display() const;
  // The tagged form (Ident("x"), IntLit(5), Sym("("), ...).
  std::string debug() const;
};

}  // namespace varlox::drl
