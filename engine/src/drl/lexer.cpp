#include "drl/lexer.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "drl/ast_text.h"

namespace varlox::drl {

size_t decode_one(std::string_view text, size_t i, char32_t& cp_out) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  const unsigned char b = s[i];
  if (b < 0x80) {
    cp_out = b;
    return 1;
  }
  // Multi-byte sequence: length from the lead byte, then validate the
  // continuation bytes, overlong forms, surrogates and the upper bound.
  size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, cp = b & 0x07, min = 0x10000;
  }
  bool ok = len != 0 && i + len <= n;
  for (size_t k = 1; ok && k < len; ++k) {
    const unsigned char c = s[i + k];
    if ((c & 0xC0) != 0x80) ok = false;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
  if (!ok) {
    cp_out = 0xFFFD;
    return 1;
  }
  cp_out = cp;
  return len;
}

std::vector<char32_t> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    i += decode_one(text, i, cp);
    out.push_back(cp);
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_unicode_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

[[noreturn]] void fail(std::string msg, size_t at) {
  throw DrlError{std::move(msg), static_cast<uint32_t>(at)};
}

// Works on the UTF-8 bytes directly and counts characters as it goes, so a
// token's position is its character index without a decoded copy of the
// text. Only ASCII characters form tokens; other characters are whitespace,
// comment or string content, or an error.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : s_(src), n_(src.size()) {
    // One token per ~3 bytes avoids regrowth on typical rule files.
    out_.toks.reserve(n_ / 3 + 4);
    out_.pos.reserve(n_ / 3 + 4);
  }

  Lexed run() {
    // Rule text averages well over five bytes per token; reserving that
    // many avoids regrowing the two sequences on large files.
    out_.toks.reserve(n_ / 5 + 16);
    out_.pos.reserve(n_ / 5 + 16);
    while (i_ < n_) {
      const auto ch = static_cast<unsigned char>(s_[i_]);
      if (ch >= 0x80) {
        char32_t cp;
        const size_t len = decode_one(s_, i_, cp);
        if (!is_unicode_space(cp)) fail("unexpected character " + debug_char(cp), ci_);
        i_ += len;
        ++ci_;
      } else if (ch == ' ' || (ch >= 0x09 && ch <= 0x0D)) {
        do {
          ++i_, ++ci_;
        } while (i_ < n_ && (s_[i_] == ' ' || (s_[i_] >= 0x09 && s_[i_] <= 0x0D)));
      } else if (ch == '/' && at(i_ + 1) == '/') {
        while (i_ < n_ && s_[i_] != '\n') step();
      } else if (ch == '/' && at(i_ + 1) == '*') {
        block_comment();
      } else if (ch == '"') {
        string_lit();
      } else if (is_digit(ch)) {
        number();
      } else if (is_alpha(ch) || ch == '_' || ch == '$') {
        identifier();
      } else {
        symbol();
      }
    }
    return std::move(out_);
  }

 private:
  char at(size_t i) const { return i < n_ ? s_[i] : '\0'; }

  // Moves one character forward.
  void step() {
    if (static_cast<unsigned char>(s_[i_]) < 0x80) {
      ++i_;
    } else {
      char32_t cp;
      i_ += decode_one(s_, i_, cp);
    }
    ++ci_;
  }

  // The number of characters of the whole text (only needed for errors).
  size_t total_chars() const {
    size_t count = 0;
    for (size_t i = 0; i < n_; ++count) {
      char32_t cp;
      i += decode_one(s_, i, cp);
    }
    return count;
  }

  bool follows(size_t i, const char* word) const {
    for (; *word; ++word, ++i) {
      if (i >= n_ || s_[i] != *word) return false;
    }
    return true;
  }

  void push(Tok&& t, size_t start) {
    out_.toks.push_back(std::move(t));
    out_.pos.push_back(static_cast<uint32_t>(start));
  }

  void block_comment() {
    // The closing pair is searched from two characters after the opening
    // slash, so "/*/" does not close itself while "/**/" is complete.
    const size_t open_ci = ci_;
    i_ += 2, ci_ += 2;
    while (i_ < n_) {
      if (s_[i_] == '*' && at(i_ + 1) == '/') {
        i_ += 2, ci_ += 2;
        return;
      }
      step();
    }
    const size_t total = total_chars();
    const size_t after = open_ci + 2;
    fail("unterminated block comment", total - after < 2 ? after : total - 1);
  }

  void string_lit() {
    const size_t start = ci_;
    ++i_, ++ci_;
    const size_t body = i_;
    // Most literals are their own source spelling and the token views the
    // source; an escape or an invalid byte moves the text into the store.
    std::string* buf = nullptr;
    auto own = [&]() {
      if (!buf) buf = &out_.strings.emplace_back(s_.substr(body, i_ - body));
    };
    while (true) {
      if (i_ >= n_) fail("unterminated string literal", total_chars());
      const char ch = s_[i_];
      if (ch == '"') break;
      if (ch == '\\') {
        if (i_ + 1 >= n_) fail("unterminated escape", total_chars());
        own();
        switch (s_[i_ + 1]) {
          case '"': buf->push_back('"'); break;
          case '\\': buf->push_back('\\'); break;
          case 'n': buf->push_back('\n'); break;
          case 'r': buf->push_back('\r'); break;
          case 't': buf->push_back('\t'); break;
          default: {
            char32_t cp;
            decode_one(s_, i_ + 1, cp);
            std::string msg = "unsupported escape \\";
            append_utf8(msg, cp);
            fail(std::move(msg), ci_ + 1);
          }
        }
        i_ += 2, ci_ += 2;
        continue;
      }
      if (static_cast<unsigned char>(ch) < 0x80) {
        if (buf) buf->push_back(ch);
        ++i_;
      } else {
        char32_t cp;
        const size_t len = decode_one(s_, i_, cp);
        if (cp == 0xFFFD && len == 1) own();  // an invalid byte reads as U+FFFD
        if (buf) append_utf8(*buf, cp);
        i_ += len;
      }
      ++ci_;
    }
    Tok t;
    t.kind = Tok::Kind::StrLit;
    t.text = buf ? std::string_view(*buf) : s_.substr(body, i_ - body);
    ++i_, ++ci_;  // the closing quote
    push(std::move(t), start);
  }

  void number() {
    const size_t start_i = i_;
    const size_t start = ci_;
    while (i_ < n_ && is_digit(static_cast<unsigned char>(s_[i_]))) ++i_;
    const size_t int_end = i_;
    Tok t;
    if (i_ + 1 < n_ && s_[i_] == '.' && is_digit(static_cast<unsigned char>(s_[i_ + 1]))) {
      ++i_;
      while (i_ < n_ && is_digit(static_cast<unsigned char>(s_[i_]))) ++i_;
      double v = 0.0;
      auto r = std::from_chars(s_.data() + start_i, s_.data() + i_, v);
      if (r.ec == std::errc::result_out_of_range) {
        // Too large becomes infinity; too small (only possible with an
        // all-zero integer part) becomes zero.
        bool big = false;
        for (size_t k = start_i; k < int_end; ++k) big = big || s_[k] != '0';
        v = big ? std::numeric_limits<double>::infinity() : 0.0;
      }
      t.kind = Tok::Kind::FloatLit;
      t.f = v;
    } else {
      // Integer: accumulate with an explicit overflow check.
      uint64_t acc = 0;
      bool overflow = false;
      for (size_t k = start_i; k < i_; ++k) {
        const uint64_t d = static_cast<uint64_t>(s_[k] - '0');
        if (acc > (std::numeric_limits<uint64_t>::max() - d) / 10) {
          overflow = true;
          break;
        }
        acc = acc * 10 + d;
      }
      constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
      if (!overflow && acc < kMinMagnitude) {
        t.kind = Tok::Kind::IntLit;
        t.i = static_cast<int64_t>(acc);
      } else if (!overflow && acc == kMinMagnitude) {
        t.kind = Tok::Kind::IntMinLit;
      } else {
        fail("bad int literal " + std::string(s_.substr(start_i, i_ - start_i)) +
                 ": number too large to fit in target type",
             start);
      }
    }
    ci_ += i_ - start_i;
    push(std::move(t), start);
  }

  void identifier() {
    const size_t start_i = i_;
    ++i_;
    while (i_ < n_) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (!is_alpha(c) && !is_digit(c) && c != '_') break;
      ++i_;
    }
    std::string_view word = s_.substr(start_i, i_ - start_i);
    // Three hyphenated attribute words are joined with what immediately
    // follows them, whatever comes after.
    if (i_ < n_ && s_[i_] == '-') {
      const char* tail = nullptr;
      if (word == "agenda") tail = "-group";
      else if (word == "entry") tail = "-point";
      else if (word == "no") tail = "-loop";
      if (tail && follows(i_, tail)) i_ += std::char_traits<char>::length(tail);
    }
    Tok t;
    t.kind = Tok::Kind::Ident;
    t.text = s_.substr(start_i, i_ - start_i);
    const size_t start = ci_;
    ci_ += i_ - start_i;
    push(std::move(t), start);
  }

  void symbol() {
    const char a = s_[i_];
    const char b = at(i_ + 1);
    size_t len = 0;
    switch (a) {
      case '=':
        len = b == '=' ? 2 : 0;
        break;
      case '!':
      case '<':
      case '>':
        len = b == '=' ? 2 : 1;
        break;
      case '&':
        len = b == '&' ? 2 : 0;
        break;
      case '|':
        len = b == '|' ? 2 : 0;
        break;
      case ':':
        if (b == '=') {
          fail(
              "':=' unification is outside the subset grammar \xE2\x80\x94 query parameters unify by "
              "equality (D-051); write the certified form: field == $var",
              ci_);
        }
        len = 1;
        break;
      case '(': case ')': case '{': case '}': case ',': case ';': case '.':
      case '-': case '+': case '*': case '/': case '%': case '?': case '[': case ']':
        len = 1;
        break;
      default:
        break;
    }
    if (len == 0) fail("unexpected character " + debug_char(static_cast<unsigned char>(a)), ci_);
    Tok t;
    t.kind = Tok::Kind::Sym;
    t.text = s_.substr(i_, len);
    push(std::move(t), ci_);
    i_ += len, ci_ += len;
  }

  std::string_view s_;
  const size_t n_;
  size_t i_ = 0;   // byte index
  size_t ci_ = 0;  // character index
  Lexed out_;
};

}  // namespace

Lexed lex(std::string_view src) { return Lexer(src).run(); }

}  // namespace varlox::drl
