// The front end's entry point: lex, parse, and render a positioned error with
// its line, column and caret.
#include <limits>

#include "drl/lexer.h"
#include "drl/parse.h"
#include "drl/parser.h"

namespace varlox::drl {

namespace {

// "{msg} at line {l}, col {c}:\n  {line}\n  {caret}" for an error at
// character index `p` of `src`.
std::string render(const std::string& msg, uint32_t p, const std::vector<char32_t>& src) {
  const size_t n = src.size();
  const size_t a = p < n ? p : n;
  size_t line = 1;
  size_t s = 0;
  for (size_t i = 0; i < a; ++i) {
    if (src[i] == '\n') {
      ++line;
      s = i + 1;
    }
  }
  size_t e = s;
  while (e < n && src[e] != '\n') ++e;
  std::string out = msg;
  out += " at line " + std::to_string(line) + ", col " + std::to_string(a - s + 1) + ":\n  ";
  for (size_t i = s; i < e; ++i) append_utf8(out, src[i]);
  out += "\n  ";
  out.append(a - s, ' ');
  out += '^';
  return out;
}

}  // namespace

std::variant<DrlFile, DrlError> parse_file(std::string_view text) {
  // Positions are 32-bit character indices.
  if (text.size() > std::numeric_limits<uint32_t>::max() - 1) {
    return DrlError{"DRL text too large (more than 4294967294 bytes)", std::nullopt};
  }
  try {
    Lexed lexed = lex(text);
    Parser p(std::move(lexed.toks), std::move(lexed.pos));
    return p.parse_file_inner();
  } catch (DrlError& e) {
    if (!e.pos) return std::move(e);
    return DrlError{render(e.msg, *e.pos, decode_utf8(text)), std::nullopt};
  }
}

}  // namespace varlox::drl
