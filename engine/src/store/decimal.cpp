#include "store/decimal.h"

#include <array>

namespace varlox::store {

namespace {

constexpr i128 kI128Max = static_cast<i128>(~static_cast<u128>(0) >> 1);

constexpr std::array<i128, 39> make_pow10() {
  std::array<i128, 39> t{};
  i128 v = 1;
  for (std::size_t i = 0; i < t.size(); ++i) {
    t[i] = v;
    if (i + 1 < t.size()) v *= 10;
  }
  return t;
}
constexpr std::array<i128, 39> kPow10 = make_pow10();

// |v| as unsigned, exact for the most negative value.
u128 magnitude(i128 v) { return v < 0 ? static_cast<u128>(0) - static_cast<u128>(v) : static_cast<u128>(v); }

// Decodes one UTF-8 scalar at s[i]; returns its length (>= 1). Invalid
// bytes decode as U+FFFD of length 1 (std::string_view input is ours, and
// only white space matters here).
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  if (n == 1) {
    cp = c;
    return 1;
  }
  char32_t v = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    v = (v << 6) | (d & 0x3F);
  }
  cp = v;
  return n;
}

// Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_ws(std::string_view s) {
  // Leading.
  std::size_t b = 0;
  while (b < s.size()) {
    char32_t cp;
    std::size_t n = decode_at(s, b, cp);
    if (!is_white_space(cp)) break;
    b += n;
  }
  s.remove_prefix(b);
  // Trailing: step back over continuation bytes to each scalar's start.
  std::size_t e = s.size();
  while (e > 0) {
    std::size_t st = e - 1;
    while (st > 0 && (static_cast<unsigned char>(s[st]) & 0xC0) == 0x80 && e - st < 4) --st;
    char32_t cp;
    std::size_t n = decode_at(s, st, cp);
    if (st + n != e || !is_white_space(cp)) break;
    e = st;
  }
  return s.substr(0, e);
}

}  // namespace

std::optional<i128> pow10_i128(uint32_t d) {
  if (d > kMaxPow10) return std::nullopt;
  return kPow10[d];
}

std::optional<Dec> dec_parse(std::string_view text) {
  std::string_view s = trim_unicode_ws(text);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  std::string_view ip = s, fp;
  if (auto dot = s.find('.'); dot != std::string_view::npos) {
    ip = s.substr(0, dot);
    fp = s.substr(dot + 1);
  }
  if (ip.empty() && fp.empty()) return std::nullopt;
  for (char c : ip)
    if (c < '0' || c > '9') return std::nullopt;
  for (char c : fp)
    if (c < '0' || c > '9') return std::nullopt;
  if (fp.size() > kMaxPow10) return std::nullopt;
  i128 acc = 0;
  auto push = [&acc](char c) {
    int d = c - '0';
    if (acc > (kI128Max - d) / 10) return false;
    acc = acc * 10 + d;
    return true;
  };
  for (char c : ip)
    if (!push(c)) return std::nullopt;
  for (char c : fp)
    if (!push(c)) return std::nullopt;
  return Dec{neg ? -acc : acc, static_cast<uint8_t>(fp.size())};
}

std::string u128_to_string(u128 v) {
  char buf[48];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(p, buf + sizeof buf);
}

std::string i128_to_string(i128 v) {
  std::string digits = u128_to_string(magnitude(v));
  return v < 0 ? "-" + digits : digits;
}

std::string dec_render(i128 u, uint32_t s) {
  std::string digits = u128_to_string(magnitude(u));
  std::string out;
  out.reserve(digits.size() + s + 3);
  if (u < 0) out.push_back('-');
  if (s == 0) {
    out += digits;
  } else if (digits.size() > s) {
    out.append(digits, 0, digits.size() - s);
    out.push_back('.');
    out.append(digits, digits.size() - s, std::string::npos);
  } else {
    out += "0.";
    out.append(s - digits.size(), '0');
    out += digits;
  }
  return out;
}

std::optional<i128> dec_rescale(i128 u, uint32_t from, uint32_t to) {
  if (from == to) return u;
  if (to > from) {
    auto m = pow10_i128(to - from);
    if (!m) return std::nullopt;
    i128 r;
    if (__builtin_mul_overflow(u, *m, &r)) return std::nullopt;
    return r;
  }
  auto d = pow10_i128(from - to);
  if (!d) return std::nullopt;
  i128 q = u / *d;
  i128 rem = u % *d;
  u128 mrem = magnitude(rem);
  // |rem| >= d/2, written without the rounding of d/2 for odd d (d is even
  // here for every d > 1; d == 1 leaves no remainder).
  if (mrem * 2 >= static_cast<u128>(*d)) q += (u < 0) ? -1 : 1;
  return q;
}

std::strong_ordering dec_cmp(i128 u1, uint32_t s1, i128 u2, uint32_t s2) {
  if (s1 == s2) return u1 <=> u2;
  // Scale up the operand with the smaller scale.
  bool first_scaled = s1 < s2;
  i128 a = first_scaled ? u1 : u2;  // the operand to scale
  i128 b = first_scaled ? u2 : u1;
  uint32_t diff = first_scaled ? s2 - s1 : s1 - s2;
  std::strong_ordering ab = std::strong_ordering::equal;  // ordering of scaled a vs b
  if (a == 0) {
    ab = 0 <=> b;
  } else {
    auto m = pow10_i128(diff);
    i128 r;
    if (!m || __builtin_mul_overflow(a, *m, &r)) {
      // Beyond the 128-bit range: the sign of the scaled operand decides.
      ab = a > 0 ? std::strong_ordering::greater : std::strong_ordering::less;
    } else {
      ab = r <=> b;
    }
  }
  if (first_scaled) return ab;
  return 0 <=> ab;  // reverse
}

bool dec_fits(i128 u, uint32_t p) {
  auto m = pow10_i128(p);
  if (!m) return true;
  return magnitude(u) < static_cast<u128>(*m);
}

}  // namespace varlox::store
