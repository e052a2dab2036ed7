#include "drl/lexer.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "drl/debug_fmt.h"

namespace varlox::drl {

std::vector<char32_t> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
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
    if (ok) {
      out.push_back(cp);
      i += len;
    } else {
      out.push_back(0xFFFD);
      ++i;
    }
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

inline bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
inline bool is_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

[[noreturn]] void fail(std::string msg, size_t at) {
  throw DrlError{std::move(msg), static_cast<uint32_t>(at)};
}

class Lexer {
 public:
  explicit Lexer(const std::vector<char32_t>& src) : c_(src), n_(src.size()) {
    // A rough guess that avoids most regrowth: one token per ~5 characters.
    out_.toks.reserve(n_ / 5 + 4);
    out_.pos.reserve(n_ / 5 + 4);
  }

  Lexed run() {
    size_t i = 0;
    while (i < n_) {
      const char32_t ch = c_[i];
      if (is_unicode_space(ch)) {
        ++i;
      } else if (ch == '/' && at(i + 1) == '/') {
        i += 2;
        while (i < n_ && c_[i] != '\n') ++i;
      } else if (ch == '/' && at(i + 1) == '*') {
        i = block_comment(i);
      } else if (ch == '"') {
        i = string_lit(i);
      } else if (is_digit(ch)) {
        i = number(i);
      } else if (is_alpha(ch) || ch == '_' || ch == '$') {
        i = identifier(i);
      } else {
        i = symbol(i);
      }
    }
    return std::move(out_);
  }

 private:
  char32_t at(size_t i) const { return i < n_ ? c_[i] : 0; }

  // True when the characters from `i` on spell `word`.
  bool follows(size_t i, const char* word) const {
    for (; *word; ++word, ++i) {
      if (i >= n_ || c_[i] != static_cast<char32_t>(*word)) return false;
    }
    return true;
  }

  void push(Tok t, size_t start) {
    out_.toks.push_back(std::move(t));
    out_.pos.push_back(static_cast<uint32_t>(start));
  }

  size_t block_comment(size_t i) {
    // The closing pair is searched from two characters after the opening
    // slash, so "/*/" does not close itself while "/**/" is complete.
    for (size_t j = i + 2; j + 1 < n_; ++j) {
      if (c_[j] == '*' && c_[j + 1] == '/') return j + 2;
    }
    const size_t after = i + 2;
    fail("unterminated block comment", n_ - after < 2 ? after : n_ - 1);
  }

  size_t string_lit(size_t start) {
    std::string text;
    size_t i = start + 1;
    while (true) {
      if (i >= n_) fail("unterminated string literal", n_);
      const char32_t ch = c_[i];
      if (ch == '"') {
        ++i;
        break;
      }
      if (ch == '\\') {
        if (i + 1 >= n_) fail("unterminated escape", n_);
        const char32_t e = c_[i + 1];
        switch (e) {
          case '"': text.push_back('"'); break;
          case '\\': text.push_back('\\'); break;
          case 'n': text.push_back('\n'); break;
          case 'r': text.push_back('\r'); break;
          case 't': text.push_back('\t'); break;
          default: {
            std::string msg = "unsupported escape \\";
            append_utf8(msg, e);
            fail(std::move(msg), i + 1);
          }
        }
        i += 2;
        continue;
      }
      append_utf8(text, ch);
      ++i;
    }
    Tok t;
    t.kind = Tok::Kind::StrLit;
    t.text = std::move(text);
    push(std::move(t), start);
    return i;
  }

  size_t number(size_t start) {
    size_t i = start;
    while (i < n_ && is_digit(c_[i])) ++i;
    const size_t int_end = i;
    Tok t;
    if (i + 1 < n_ && c_[i] == '.' && is_digit(c_[i + 1])) {
      i += 1;
      while (i < n_ && is_digit(c_[i])) ++i;
      std::string digits;
      digits.reserve(i - start);
      for (size_t k = start; k < i; ++k) digits.push_back(static_cast<char>(c_[k]));
      double v = 0.0;
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (r.ec == std::errc::result_out_of_range) {
        // Too large becomes infinity; too small (only possible with an
        // all-zero integer part) becomes zero.
        bool big = false;
        for (size_t k = start; k < int_end; ++k) big = big || c_[k] != '0';
        v = big ? std::numeric_limits<double>::infinity() : 0.0;
      }
      t.kind = Tok::Kind::FloatLit;
      t.f = v;
      push(std::move(t), start);
      return i;
    }
    // Integer: accumulate with an explicit overflow check.
    uint64_t acc = 0;
    bool overflow = false;
    for (size_t k = start; k < i; ++k) {
      const uint64_t d = c_[k] - '0';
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
      std::string msg = "bad int literal ";
      for (size_t k = start; k < i; ++k) msg.push_back(static_cast<char>(c_[k]));
      msg += ": number too large to fit in target type";
      fail(std::move(msg), start);
    }
    push(std::move(t), start);
    return i;
  }

  size_t identifier(size_t start) {
    size_t i = start + 1;
    while (i < n_ && (is_alpha(c_[i]) || is_digit(c_[i]) || c_[i] == '_')) ++i;
    Tok t;
    t.kind = Tok::Kind::Ident;
    t.text.reserve(i - start + 6);
    for (size_t k = start; k < i; ++k) t.text.push_back(static_cast<char>(c_[k]));
    // Three hyphenated attribute words are joined with what immediately
    // follows them, whatever comes after.
    const char* tail = nullptr;
    if (t.text == "agenda") tail = "-group";
    else if (t.text == "entry") tail = "-point";
    else if (t.text == "no") tail = "-loop";
    if (tail && follows(i, tail)) {
      const size_t len = std::char_traits<char>::length(tail);
      t.text.append(tail);
      i += len;
    }
    push(std::move(t), start);
    return i;
  }

  size_t symbol(size_t i) {
    static const char* const kTwo[] = {"==", "!=", "<=", ">=", "&&", "||"};
    const char32_t a = c_[i];
    const char32_t b = at(i + 1);
    for (const char* s : kTwo) {
      if (a == static_cast<char32_t>(s[0]) && b == static_cast<char32_t>(s[1])) {
        Tok t;
        t.kind = Tok::Kind::Sym;
        t.text = s;
        push(std::move(t), i);
        return i + 2;
      }
    }
    if (a == ':' && b == '=') {
      fail(
          "':=' unification is outside the subset grammar \xE2\x80\x94 query parameters unify by "
          "equality (D-051); write the certified form: field == $var",
          i);
    }
    static constexpr std::string_view kOne = "!(){},;:.<>-+*/%?[]";
    if (a < 0x80 && kOne.find(static_cast<char>(a)) != std::string_view::npos) {
      Tok t;
      t.kind = Tok::Kind::Sym;
      t.text.assign(1, static_cast<char>(a));
      push(std::move(t), i);
      return i + 1;
    }
    fail("unexpected character " + debug_char(a), i);
  }

  const std::vector<char32_t>& c_;
  const size_t n_;
  Lexed out_;
};

}  // namespace

Lexed lex(const std::vector<char32_t>& src) { return Lexer(src).run(); }

}  // namespace varlox::drl
