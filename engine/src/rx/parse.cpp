// Recursive-descent parser of the pattern subset. Positions count characters
// (Unicode scalar values) from 0.
#include <string>

#include "rx/regex.h"
#include "store/value_text.h"
#include "store/utf8.h"

namespace varlox::rx {

// Defined in match.cpp and not declared in regex.h, so this signature must be kept equal to the
// definition or linking fails.
std::vector<Inst> compile_program(const Rx& tree, std::vector<Rx>& classes);

namespace {

// Carries a refusal out of any depth of the recursion; Regex::parse catches it and returns its
// text as an Error.
struct ParseError {
  std::string text;
};

// The grammar has three levels: alt splits on "|", seq joins items and applies quantifiers, and
// atom reads one item, calling alt again for a group. They share the cursor i_, and each leaves it
// just after what it consumed.
class Parser {
 public:
  explicit Parser(std::span<const char32_t> p) : p_(p) {}

  Rx alt() {
    // The outermost call is level 1, so 255 nested groups parse and a 256th is refused. The count
    // is not restored on a throw, as the parser is then abandoned.
    if (++depth_ > kMaxNesting) {
      throw ParseError{"regex: groups nested deeper than " + std::to_string(kMaxNesting)};
    }
    std::vector<Rx> branches;
    branches.push_back(seq());
    while (peek_is(U'|')) {
      ++i_;
      branches.push_back(seq());
    }
    --depth_;
    if (branches.size() == 1) return std::move(branches[0]);
    Rx r;
    r.kind = Rx::Kind::Alt;
    r.items = std::move(branches);
    return r;
  }

  bool at_end() const { return i_ >= p_.size(); }
  std::size_t pos() const { return i_; }
  // Valid only while at_end() is false.
  char32_t cur() const { return p_[i_]; }

 private:
  bool peek_is(char32_t c) const { return i_ < p_.size() && p_[i_] == c; }

  // Stops before "|", ")" or the end without consuming it. With nothing read it returns an empty
  // Seq, so "a|" becomes an Alt of "a" and the empty text.
  Rx seq() {
    std::vector<Rx> items;
    while (i_ < p_.size() && p_[i_] != U'|' && p_[i_] != U')') {
      Rx a = atom();
      // One quantifier is taken per atom; in "a**" the second "*" reaches atom and is refused as
      // dangling.
      if (i_ < p_.size() && (p_[i_] == U'*' || p_[i_] == U'+' || p_[i_] == U'?')) {
        Rx q;
        q.kind = p_[i_] == U'*' ? Rx::Kind::Star : p_[i_] == U'+' ? Rx::Kind::Plus : Rx::Kind::Opt;
        q.items.push_back(std::move(a));
        a = std::move(q);
        ++i_;
      }
      items.push_back(std::move(a));
    }
    if (items.size() == 1) return std::move(items[0]);
    Rx r;
    r.kind = Rx::Kind::Seq;
    r.items = std::move(items);
    return r;
  }

  // Needs a character at i_. seq never calls it on "|" or ")", so neither has a case here.
  Rx atom() {
    char32_t c = p_[i_];
    switch (c) {
      case U'$':
      case U'\\':
      case U'^':
      case U'{':
      case U'}':
        throw ParseError{"regex: unsupported metacharacter " + store::debug_char(c) + " (subset wall)"};
      case U'*':
      case U'+':
      case U'?':
        throw ParseError{"regex: dangling quantifier " + store::debug_char(c)};
      case U']':
        throw ParseError{"regex: unmatched " + store::debug_char(c)};
      case U'(': {
        ++i_;
        Rx inner = alt();
        // alt returns only at ")" or at the end of the pattern, so anything else here means the
        // end was reached.
        if (!peek_is(U')')) throw ParseError{"regex: unclosed group"};
        ++i_;
        return inner;
      }
      case U'.': {
        ++i_;
        Rx r;
        r.kind = Rx::Kind::Any;
        return r;
      }
      case U'[':
        ++i_;
        return cls();
      default: {
        ++i_;
        Rx r;
        r.kind = Rx::Kind::Char;
        r.ch = c;
        return r;
      }
    }
  }

  // After the opening "[".
  Rx cls() {
    Rx r;
    r.kind = Rx::Kind::Class;
    // Negates only directly after the bracket; a later "^" is an ordinary member.
    if (peek_is(U'^')) {
      r.negated = true;
      ++i_;
    }
    for (;;) {
      if (at_end()) throw ParseError{"regex: unclosed class"};
      char32_t c = p_[i_];
      if (c == U'[' || c == U'\\') {
        throw ParseError{"regex: unsupported " + store::debug_char(c) + " in class (subset wall)"};
      }
      // Tested before any member is stored, so "]" cannot be a literal member, and "[]" and "[^]"
      // are both refused as empty.
      if (c == U']') {
        if (r.ranges.empty()) throw ParseError{"regex: empty class"};
        ++i_;
        return r;
      }
      if (i_ + 1 < p_.size() && p_[i_ + 1] == U'-') {
        if (i_ + 2 >= p_.size()) throw ParseError{"regex: unclosed class range"};
        char32_t d = p_[i_ + 2];
        if (d != U']') {
          if (d < c) {
            std::string t = "regex: inverted range ";
            store::utf8_append(t, c);
            t += '-';
            store::utf8_append(t, d);
            throw ParseError{std::move(t)};
          }
          r.ranges.emplace_back(c, d);
          i_ += 3;
          continue;
        }
        // "c-]": c alone; the "-" is read next as an ordinary item.
      }
      r.ranges.emplace_back(c, c);
      ++i_;
    }
  }

  // A view only: the characters must outlive the parser.
  std::span<const char32_t> p_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
};

}  // namespace

store::Expected<Regex> Regex::parse(std::string_view pattern) {
  std::vector<char32_t> chars = store::utf8_chars(pattern);
  Parser ps(chars);
  Regex re;
  try {
    re.tree_ = ps.alt();
    // alt can stop early only at an unmatched ")": "a)b" is reported as unexpected at 1.
    if (!ps.at_end()) {
      return store::Error{"regex " + store::debug_str(pattern) + ": unexpected " + store::debug_char(ps.cur()) +
                          " at " + std::to_string(ps.pos())};
    }
  } catch (ParseError& e) {
    return store::Error{std::move(e.text)};
  }
  re.source_ = std::string(pattern);
  // Fills classes_ as well, since Class instructions refer to that table by index; the two must
  // come from the same call.
  re.prog_ = compile_program(re.tree_, re.classes_);
  return re;
}

}  // namespace varlox::rx
