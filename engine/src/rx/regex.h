// The engine's own regular-expression subset for the DRL `matches` operator.
//
// Patterns are parsed once, when a rule is compiled; anything outside the
// subset is refused with a message naming the offending character. Matching
// is whole-string (the text must match from its first to its last
// character) over Unicode scalar values, not bytes.
//
// Subset: literal characters, `.` (any character, line terminators
// included), classes `[...]` / `[^...]` with ranges, groups `( )`,
// alternation `|`, and the greedy quantifiers `*`, `+`, `?` (one per atom).
// Refused: `$ \ ^ { }` outside classes, `[` and `\` inside classes.
//
// Matching answers whether some way of matching the pattern consumes the
// whole text, exactly as an exhaustive backtracking search with the
// no-progress rule for repetitions would; it runs as a set-of-states
// simulation over a small compiled program, so its memory and stack use do
// not grow with the text (no recursion per character) and its time is
// linear in the text length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/expected.h"

namespace varlox::rx {

// The parsed tree. A parenthesised group has no node of its own; a Seq of
// one item is that item and an Alt of one branch is that branch.
struct Rx {
  enum class Kind : uint8_t { Char = 0, Any = 1, Class = 2, Seq = 3, Alt = 4, Star = 5, Plus = 6, Opt = 7 };
  Kind kind = Kind::Seq;
  char32_t ch = 0;                                      // Char
  std::vector<std::pair<char32_t, char32_t>> ranges;    // Class: inclusive (low, high)
  bool negated = false;                                 // Class
  // Seq: the items in order (empty matches the empty text); Alt: the
  // branches in order (at least two); Star / Plus / Opt: exactly one, the
  // repeated or optional node.
  std::vector<Rx> items;

  friend bool operator==(const Rx&, const Rx&) = default;
};

// One instruction of the compiled matching program.
struct Inst {
  enum class Op : uint8_t { Char, Any, Class, Split, Jmp, Match };
  Op op = Op::Match;
  char32_t ch = 0;   // Char
  uint32_t x = 0;    // Class: index into the class table; Split / Jmp: first target
  uint32_t y = 0;    // Split: second target
};

class Regex {
 public:
  // Parses a pattern; returns the refusal text when it is outside the subset.
  static store::Expected<Regex> parse(std::string_view pattern);

  // Whole-string match of a UTF-8 text.
  bool accepts(std::string_view text) const;
  // Whole-string match of a text given as its characters.
  bool accepts_chars(std::span<const char32_t> text) const;

  const Rx& tree() const { return tree_; }
  const std::string& source() const { return source_; }

 private:
  friend bool m(const Rx&, std::span<const char32_t>, std::size_t, const std::function<bool(std::size_t)>&);
  Rx tree_;
  std::string source_;
  std::vector<Inst> prog_;
  std::vector<Rx> classes_;  // the Class nodes the program refers to
};

// Matches `tree` against `text` from `pos` and answers whether some end
// position q of a match satisfies `k(q)`. End positions are offered to `k`
// from the longest to the shortest; `k` must be a plain predicate.
bool m(const Rx& tree, std::span<const char32_t> text, std::size_t pos, const std::function<bool(std::size_t)>& k);

// Patterns nest groups at most this deep (deeper ones are refused), so that
// parsing and dropping a tree stay within a small, fixed stack.
inline constexpr std::size_t kMaxNesting = 256;

}  // namespace varlox::rx
