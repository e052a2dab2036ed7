// Tokens, their text forms, character positions and error rendering.
#include <gtest/gtest.h>

#include "drl/ast_text.h"
#include "drl/lexer.h"
#include "store/value_text.h"
#include "drl_test_util.h"

namespace {

using namespace varlox::drl;
using drl_test::err;

// The debug forms of all tokens of `src`, space-separated; or "ERR ..." .
std::string tokens(std::string_view src) {
  // lex() throws its errors, while parse_file() returns them as a value, so they are caught here
  // and turned into text that fits the same tables.
  try {
    Lexed l = lex((src));
    std::string out;
    for (const Tok& t : l.toks) {
      if (!out.empty()) out += ' ';
      out += t.debug();
    }
    return out;
  } catch (const DrlError& e) {
    // The position is the raw character offset from 0, not a line and column. 999999 marks an
    // error without a position, which 0 would confuse with one at the first character.
    return "ERR " + e.msg + " @" + std::to_string(e.pos.value_or(999999));
  }
}

TEST(DrlLexer, TokenShapes) {
  // Several cases fix where a token ends. 1e5 is the integer 1 and the name e5, as exponents are
  // not read, and agenda-grouping splits after agenda-group, as no word boundary is needed.
  // 9223372036854775808 is one above the largest long and gets its own token, IntMinLit. A comment
  // left open after some text is reported at the last character, 7 in the xyz case, but an open
  // string one past it, 4 in the abc case.
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"abc _x $a$b", R"(Ident("abc") Ident("_x") Ident("$a") Ident("$b"))"},
      {"9223372036854775807 9223372036854775808", "IntLit(9223372036854775807) IntMinLit"},
      {"009223372036854775808", "IntMinLit"},
      {"3.0 1.5 0.00001", "FloatLit(3.0) FloatLit(1.5) FloatLit(1e-5)"},
      {"100000000000000000000.0", "FloatLit(1e20)"},
      {"1e5 2. .5 12ab", R"(IntLit(1) Ident("e5") IntLit(2) Sym(".") Sym(".") IntLit(5) IntLit(12) Ident("ab"))"},
      {"agenda-group entry-point no-loop", R"(Ident("agenda-group") Ident("entry-point") Ident("no-loop"))"},
      {"agenda-grouping", R"(Ident("agenda-group") Ident("ing"))"},
      {"agenda - group no-loops", R"(Ident("agenda") Sym("-") Ident("group") Ident("no-loop") Ident("s"))"},
      {"==!=<=>=&&||", R"(Sym("==") Sym("!=") Sym("<=") Sym(">=") Sym("&&") Sym("||"))"},
      {"!(){},;:.<>-+*/%?[]",
       R"x(Sym("!") Sym("(") Sym(")") Sym("{") Sym("}") Sym(",") Sym(";") Sym(":") Sym(".") Sym("<") Sym(">") Sym("-") Sym("+") Sym("*") Sym("/") Sym("%") Sym("?") Sym("[") Sym("]"))x"},
      {"a/**/b/***/c//x\nd /*/ */ e", R"(Ident("a") Ident("b") Ident("c") Ident("d") Ident("e"))"},
      {R"("q\"b\\\n\r\t" "line
two")",
       R"(StrLit("q\"b\\\n\r\t") StrLit("line\ntwo"))"},
      {"\t\v\f\r\n \u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x", R"(Ident("x"))"},
      // Lexer errors, with their character positions.
      {"/*", "ERR unterminated block comment @2"},
      {"a /*/", "ERR unterminated block comment @4"},
      {"a /* xyz", "ERR unterminated block comment @7"},
      {"\"abc", "ERR unterminated string literal @4"},
      {"\"a\\", "ERR unterminated escape @3"},
      {"x \"a\\q\"", "ERR unsupported escape \\q @5"},
      {"99999999999999999999",
       "ERR bad int literal 99999999999999999999: number too large to fit in target type @0"},
      {"a = b", "ERR unexpected character '=' @2"},
      {"&", "ERR unexpected character '&' @0"},
      {"'", "ERR unexpected character '\\'' @0"},
      {"\\", "ERR unexpected character '\\\\' @0"},
      {"é", "ERR unexpected character 'é' @0"},
      {"\x01", "ERR unexpected character '\\u{1}' @0"},
      {"x := 1",
       "ERR ':=' unification is outside the subset grammar \xE2\x80\x94 query parameters unify by equality "
       "(D-051); write the certified form: field == $var @2"},
  };
  for (const Case& c : cases) EXPECT_EQ(tokens(c.src), c.want) << c.src;
}

TEST(DrlLexer, HugeFloatIsInfinityAndTinyIsZero) {
  // The .5 makes this a float; digits alone would be an integer too large to fit, which is an
  // error. Near 1e400 it is beyond the double range of about 1.8e308.
  const std::string big = std::string(400, '9') + ".5";
  EXPECT_EQ(tokens(big), "FloatLit(inf)");
  // This is 1e-401, far below the smallest positive double, 5e-324, so it rounds to zero.
  const std::string tiny = "0." + std::string(400, '0') + "1";
  EXPECT_EQ(tokens(tiny), "FloatLit(0.0)");
}

TEST(DrlLexer, DisplayForms) {
  // Display text drops the token names and exponents of the debug form: 3.0 prints as 3, and
  // 100000000000000000000.0 keeps its 21 digits where debug prints 1e20.
  Lexed l = lex((R"(x "a\"b" 7 9223372036854775808 3.0 1.25 100000000000000000000.0 0.0000001 <=)"));
  std::string got;
  for (const Tok& t : l.toks) got += t.display() + "|";
  EXPECT_EQ(got, R"(x|"a\"b"|7|9223372036854775808|3|1.25|100000000000000000000|0.0000001|<=|)");
}

TEST(DrlLexer, PositionsCountCharactersNotBytes) {
  Lexed l = lex(("\"é€😀\" x"));
  ASSERT_EQ(l.pos.size(), 2u);
  // The quotes and the three characters between them take offsets 0 to 4 and the space takes 5.
  // Counted in UTF-8 bytes, x would be at 12.
  EXPECT_EQ(l.pos[1], 6u);
  // Invalid UTF-8 bytes count one character each.
  Lexed bad = lex(("\"\xff\xfe\" y"));
  EXPECT_EQ(bad.pos[1], 5u);
}

TEST(DrlLexer, FloatDebugForm) {
  struct Case {
    double x;
    const char* want;
  } cases[] = {{1.0, "1.0"},       {0.5, "0.5"},           {-0.0, "-0.0"},   {1234567.0, "1234567.0"},
               {1e16, "1e16"},     {9999999999999998.0, "9999999999999998.0"},
               {1.5e-5, "1.5e-5"}, {0.0001, "0.0001"},     {-2.5e20, "-2.5e20"},
               {0.1 + 0.2, "0.30000000000000004"},          {5e-324, "5e-324"},
               {1.0 / 0.0, "inf"}, {-1.0 / 0.0, "-inf"},   {0.0 / 0.0, "NaN"}};
  // Exponents start at 1e16, with 9999999999999998.0 still written plainly; at the small end
  // 0.0001 is plain and 1.5e-5 is not.
  for (const Case& c : cases) EXPECT_EQ(varlox::store::f64_debug(c.x), c.want);
  EXPECT_EQ(to_debug(Literal::f64(1e16)), "F64(1e16)");
  EXPECT_EQ(debug_str("a\x01\"\\"), R"("a\u{1}\"\\")");
}

// In the expected texts the caret follows two spaces of indent plus the column minus one: column 8
// gives nine spaces.
TEST(DrlErrors, RenderingWithCaret) {
  using drl_test::outcome;
  // A tab is one column; the caret line uses spaces.
  EXPECT_EQ(outcome("rule r\nwhen\n\tA(x ==) then end"),
            "ERR expected literal, got ) at line 3, col 8:\n  \tA(x ==) then end\n         ^");
  // Columns count characters after non-ASCII text.
  EXPECT_EQ(outcome("rule \"héllo wörld\" when A(x > ) then end"),
            "ERR expected literal, got ) at line 1, col 31:\n  rule \"héllo wörld\" when A(x > ) then end\n"
            "                                ^");
  // An error at the first character.
  EXPECT_EQ(outcome("package p;"), "ERR expected keyword \"rule\", got package at line 1, col 1:\n  package p;\n  ^");
  // At the end of input the caret stands under the last token.
  EXPECT_EQ(outcome("rule r when A("), "ERR unexpected end of input at line 1, col 14:\n  rule r when A(\n               ^");
  // Past the end (an unterminated comment opener at the very end).
  EXPECT_EQ(outcome("x\n/*"), "ERR unterminated block comment at line 2, col 3:\n  /*\n    ^");
  // A carriage return stays part of the quoted line.
  EXPECT_EQ(outcome("rule r\r\nwhen A(x > ) then end"),
            "ERR expected literal, got ) at line 2, col 12:\n  when A(x > ) then end\n             ^");
}

TEST(DrlErrors, LinesCountedOverCommentsAndStrings) {
  EXPECT_EQ(err("/* one\ntwo */ rule \"a\nb\" when then end\n// c\nrule r when A(x == =) then end"),
            "unexpected character '=' @5:20");
  EXPECT_EQ(err("rule r when A(x == \"multi\nline\") B(y ==) then end"), "expected literal, got ) @2:14");
}

TEST(DrlErrors, EmptyAndCommentOnlyTexts) {
  for (const char* src : {"", "   \n\t", "// only\n", "/* a */ /* b */"}) {
    // parse_ok throws on an error, so reaching the checks already shows that a text without tokens
    // is accepted.
    DrlFile f = drl_test::parse_ok(src);
    EXPECT_TRUE(f.rules.empty());
    EXPECT_TRUE(f.queries.empty());
  }
}

}  // namespace

namespace {

// Names that node-sharing keys and messages print: a typo here changes
// rule sharing silently.
TEST(DrlDebugForms, EnumNamesAndKeywords) {
  using namespace varlox::drl;
  // This list and the next must follow the order of AllenOp::Code, because i is both the index and
  // the code. A new operator needs an entry in each and a higher loop bound, or it goes untested.
  const char* allen[] = {"After",    "Before",       "Coincides", "Meets",    "MetBy",
                         "Overlaps", "OverlappedBy", "During",    "Includes", "Starts",
                         "StartedBy", "Finishes",    "FinishedBy"};
  const char* words[] = {"after",    "before",       "coincides", "meets",    "metby",
                         "overlaps", "overlappedby", "during",    "includes", "starts",
                         "startedby", "finishes",    "finishedby"};
  for (uint8_t i = 0; i < 13; ++i) {
    EXPECT_EQ(to_debug(AllenOp(static_cast<AllenOp::Code>(i))), allen[i]);
    EXPECT_EQ(AllenOp::from_keyword(words[i]).code, i);
  }
  // Keywords are case-sensitive, so the debug name is not one, and an unknown word gives None
  // rather than an error.
  EXPECT_EQ(AllenOp::from_keyword("After").code, AllenOp::None);
  const char* funcs[] = {"Sum", "Count", "Average", "Min", "Max", "Collect", "CollectList", "CollectSet", "AverageExact"};
  for (uint8_t i = 0; i < 9; ++i) EXPECT_EQ(to_debug(static_cast<AccFunc>(i)), funcs[i]);
  const char* modes[] = {"up", "down", "ceiling", "floor", "half_up", "half_down", "half_even"};
  for (uint8_t i = 0; i < 7; ++i) EXPECT_EQ(RoundMode::parse(modes[i]).code, i);
  EXPECT_EQ(RoundMode::parse("unnecessary").code, RoundMode::Absent);
  EXPECT_EQ(to_debug(CeKind::Exists), "Exists");
  EXPECT_EQ(to_debug(CmpOp::Ge), "Ge");
  EXPECT_EQ(to_debug(Literal::str("a\"b")), "Str(\"a\\\"b\")");
  EXPECT_EQ(to_debug(Literal::i64(-3)), "I64(-3)");
  EXPECT_EQ(to_debug(Literal::null()), "Null");
  // Refusals of rule compilation print this form, as for arithmetic on a nullable getter, so
  // changing it changes those messages too.
  EXPECT_EQ(to_debug(RhsArg{RhsArg::Getter{"$p", "age"}}), "Getter { var: \"$p\", field: \"age\" }");
}

}  // namespace
