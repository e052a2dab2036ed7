/*
 * Checks which whole strings a pattern accepts, which patterns are refused and with what exact
 * text, and what tree a parse builds. Each test starts from Regex::parse, which yields either a
 * regex or an error message. The last tests cover long subjects and m(), the matcher that offers
 * end positions to a callback.
 */
#include "rx/regex.h"

#include <gtest/gtest.h>

#include <string>

#include "store/utf8.h"

namespace varlox::rx {
namespace {

// A pattern that fails to parse records a test failure as well as returning false, so a row
// expecting false cannot pass on a broken pattern.
bool accepts(const char* pattern, const std::string& text) {
  auto re = Regex::parse(pattern);
  EXPECT_TRUE(re) << pattern << ": " << (re ? "" : re.error());
  return re && re->accepts(text);
}

// Repeating a body that can match nothing, as in (a*)*, must still terminate. Matching counts
// characters: é. accepts éx although é is two bytes in UTF-8.
TEST(Regex, WholeStringMatching) {
  struct Case {
    const char* pattern;
    std::string text;
    bool want;
  } cases[] = {
      {"a.c", "abc", true},
      {"a.c", "a\nc", true},
      {"a.c", "ab", false},
      {"a.c", "abcd", false},
      {"", "", true},
      {"", "a", false},
      {"a*", "", true},
      {"a*", "aaaa", true},
      {"a+", "", false},
      {"a+b?", "aab", true},
      {"(a|ab)c", "abc", true},  // backtracks out of the first branch
      {"(a|ab)(c|bcd)", "abcd", true},
      {"x|y|z", "y", true},
      {"x|y|z", "xy", false},
      {"(a*)*", std::string(5000, 'a'), true},
      {"(a*)*b", "aaa", false},
      {"(a*)+", "", true},
      {"(|a)+b", "aab", true},
      {"(a|b)*abb", "babaabb", true},
      {"[a-]", "a", true},
      {"[a-]", "-", true},
      {"[a-]", "b", false},
      {"[^a-c]", "b", false},
      {"[^a-c]", "d", true},
      {"[a^.*()$|{}]+", "^.*()$|{}a", true},
      {"é.", "éx", true},
      {"é.", "é", false},
      {"é.", "e\xcc\x81x", false},  // decomposed é is two characters
      {"[α-ω]+", "λόγος", false},  // ό is outside α-ω
      {"[α-ω]+", "λογος", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accepts(c.pattern, c.text), c.want) << c.pattern << " on " << c.text;
  }
}

// Error positions count characters too: in é)x the parenthesis is at 1, not at byte 2. Messages
// show a backslash doubled, hence four in the literal.
TEST(Regex, Refusals) {
  struct Case {
    const char* pattern;
    const char* error;
  } cases[] = {
      {"[]", "regex: empty class"},
      {"[^]", "regex: empty class"},
      {"[z-a]", "regex: inverted range z-a"},
      {"a**", "regex: dangling quantifier '*'"},
      {"+a", "regex: dangling quantifier '+'"},
      {"a|?", "regex: dangling quantifier '?'"},
      {"^a", "regex: unsupported metacharacter '^' (subset wall)"},
      {"a$", "regex: unsupported metacharacter '$' (subset wall)"},
      {"a{2}", "regex: unsupported metacharacter '{' (subset wall)"},
      {"\\d", "regex: unsupported metacharacter '\\\\' (subset wall)"},
      {"a)", "regex \"a)\": unexpected ')' at 1"},
      {"é)x", "regex \"é)x\": unexpected ')' at 1"},
      {"(a", "regex: unclosed group"},
      {"[a", "regex: unclosed class"},
      {"[a-", "regex: unclosed class range"},
      {"a]", "regex: unmatched ']'"},
      {"[[]", "regex: unsupported '[' in class (subset wall)"},
      {"[\\]", "regex: unsupported '\\\\' in class (subset wall)"},
  };
  for (const auto& c : cases) {
    auto re = Regex::parse(c.pattern);
    ASSERT_FALSE(re) << c.pattern;
    EXPECT_EQ(re.error(), c.error);
  }
}

// A sequence of one item collapses to that item, so (a) is a bare Char, while the empty pattern is
// a Seq without items.
TEST(Regex, TreeShape) {
  auto re = Regex::parse("(ab)|c*");
  ASSERT_TRUE(re);
  const Rx& t = re->tree();
  EXPECT_EQ(t.kind, Rx::Kind::Alt);
  ASSERT_EQ(t.items.size(), 2u);
  EXPECT_EQ(t.items[0].kind, Rx::Kind::Seq);  // the group has no node of its own
  EXPECT_EQ(t.items[1].kind, Rx::Kind::Star);
  EXPECT_EQ(t.items[1].items[0].kind, Rx::Kind::Char);
  EXPECT_EQ(re->source(), "(ab)|c*");
  EXPECT_EQ(Regex::parse("(a)")->tree().kind, Rx::Kind::Char);
  EXPECT_EQ(Regex::parse("")->tree().kind, Rx::Kind::Seq);
  EXPECT_TRUE(Regex::parse("")->tree().items.empty());
}

// Long subjects must neither exhaust the stack nor take exponential time.
TEST(Regex, LongAndPathologicalSubjects) {
  std::string longa(200'000, 'a');  // far beyond any recursion budget
  EXPECT_TRUE(accepts("(a|b)*", longa));
  EXPECT_TRUE(accepts("a*a*a*a*a*", longa));
  EXPECT_FALSE(accepts("(a*)*b", longa));
  // The ways to split 5000 letters into a and aa grow exponentially, and without a c each one
  // fails, so plain backtracking would not finish.
  EXPECT_FALSE(accepts("(a|aa)*c", std::string(5000, 'a')));
  std::string nested(kMaxNesting, '(');
  nested += "a";
  nested += std::string(kMaxNesting, ')');
  EXPECT_FALSE(Regex::parse(nested));
  // Dropping one character at each end leaves kMaxNesting - 1 groups, the deepest nesting
  // accepted; kMaxNesting itself is refused.
  EXPECT_TRUE(Regex::parse(nested.substr(1, nested.size() - 2)));
}

TEST(Regex, ContinuationMatcher) {
  auto re = Regex::parse("a*");
  ASSERT_TRUE(re);
  std::vector<char32_t> text = store::utf8_chars("aab");
  std::vector<std::size_t> seen;
  // Returning false rejects an end position and asks for the next; once 2, 1 and 0 are all
  // rejected, m returns false.
  EXPECT_FALSE(m(re->tree(), text, 0, [&](std::size_t q) {
    seen.push_back(q);
    return false;
  }));
  EXPECT_EQ(seen, (std::vector<std::size_t>{2, 1, 0}));  // longest first
  EXPECT_TRUE(m(re->tree(), text, 2, [](std::size_t q) { return q == 2; }));
}

}  // namespace
}  // namespace varlox::rx
