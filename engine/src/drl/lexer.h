// The DRL lexer: cuts a source text into tokens and records, for each, the
// index of its first character (counted in Unicode characters, not bytes).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "drl/ast.h"
#include "drl/token.h"

namespace varlox::drl {

// The source as a sequence of Unicode code points. Bytes that are not valid
// UTF-8 each become one U+FFFD, so every byte sequence has a well-defined
// character count.
std::vector<char32_t> decode_utf8(std::string_view text);

// Appends the UTF-8 encoding of `c` to `out`.
void append_utf8(std::string& out, char32_t c);

// True for the characters with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

struct Lexed {
  // Texts of string literals that differ from their source spelling
  // (escapes, invalid bytes); tokens view into it. A deque keeps addresses.
  std::deque<std::string> strings;
  std::vector<Tok> toks;
  std::vector<uint32_t> pos;  // same length as toks
};

// Decodes the character starting at byte `i` of `text` into `cp` and returns
// its length in bytes; an invalid byte decodes to U+FFFD with length 1.
size_t decode_one(std::string_view text, size_t i, char32_t& cp);

// Lexes the source; throws DrlError (with a character position) at the first
// malformed token.
Lexed lex(std::string_view src);

}  // namespace varlox::drl
