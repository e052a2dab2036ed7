#include "store/text_cells.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>

#include "store/fault.h"

namespace varlox::store {

namespace {

// Texts up to this length hash (and, in bulk appends, compare) as two words.
constexpr std::size_t kShort = 16;

uint64_t load64(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

uint64_t load32(const char* p) {
  uint32_t x;
  std::memcpy(&x, p, 4);
  return x;
}

// A text of at most kShort bytes packed into two words: two texts of the same
// length pack equal exactly when their bytes are equal. The loads overlap for
// lengths between the powers of two, but never leave the text.
struct ShortKey {
  uint64_t a = 0, b = 0;
};

ShortKey short_key(const char* p, std::size_t n) {
  if (n >= 8) return {load64(p), load64(p + n - 8)};
  if (n >= 4) return {load32(p) | load32(p + n - 4) << 32, 0};
  if (n > 0) {
    const auto byte = [p](std::size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(p[i])); };
    return {byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16, 0};
  }
  return {};
}

// A few multiplications instead of a call and a loop over the bytes: short
// texts (kinds, states, codes) are what text columns mostly hold.
uint32_t short_hash(ShortKey k, std::size_t n) {
  uint64_t h = k.a * 0x9E3779B97F4A7C15ULL;
  h ^= std::rotl(k.b * 0xC2B2AE3D27D4EB4FULL, 31) ^ n;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ULL;
  return static_cast<uint32_t>(h ^ (h >> 32));
}

uint32_t text_hash(std::string_view s) {
  if (s.size() <= kShort) return short_hash(short_key(s.data(), s.size()), s.size());
  const std::size_t h = std::hash<std::string_view>{}(s);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

}  // namespace

std::optional<uint32_t> TextCells::find(std::string_view s) const {
  if (slots_.empty()) return std::nullopt;
  const uint32_t h = text_hash(s);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    const uint32_t slot = slots_[i];
    if (slot == 0) return std::nullopt;
    const uint32_t c = slot - 1;
    if (hashes_[c] == h && text(c) == s) return c;
  }
}

std::string_view TextCells::keep(std::string_view s) {
  // Shared blocks grow from small (a column of a few short texts stays
  // small) to kBlock.
  constexpr std::size_t kBlock = 64 * 1024;
  if (s.empty()) return {};
  char* at;
  if (s.size() > kBlock / 8) {
    // A long text gets a block of its own, of its own size.
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(s.size()));
    block_sizes_.push_back(s.size());
    at = blocks_.back().get();
  } else {
    if (s.size() > block_left_) {
      next_block_ = std::min(kBlock, std::max(next_block_ * 2, s.size()));
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(next_block_));
      block_sizes_.push_back(next_block_);
      block_at_ = blocks_.back().get();
      block_left_ = next_block_;
    }
    at = block_at_;
    block_at_ += s.size();
    block_left_ -= s.size();
  }
  std::memcpy(at, s.data(), s.size());
  return {at, s.size()};
}

uint32_t TextCells::intern(std::string_view s) {
  // At most half the slots are taken, so every probe ends at an empty one.
  if (2 * (distinct() + 1) > slots_.size()) rehash(slots_.empty() ? 16 : 2 * slots_.size());
  const uint32_t h = text_hash(s);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = h & mask;
  for (;; i = (i + 1) & mask) {
    const uint32_t slot = slots_[i];
    if (slot == 0) break;
    const uint32_t c = slot - 1;
    if (hashes_[c] == h && text(c) == s) return c;
  }
  check(distinct() < kNoCode - 1, "too many distinct texts in one column");
  const uint32_t c = distinct();
  texts_.push_back(keep(s));
  hashes_.push_back(h);
  slots_[i] = c + 1;
  return c;
}

void TextCells::append_utf8(const int32_t* offsets, const char* chars, const uint8_t* validity, int64_t begin,
                            int64_t end) {
  auto text_at = [&](int64_t i) -> std::string_view {
    if (validity != nullptr && !((validity[i >> 3] >> (i & 7)) & 1)) return {};
    return {chars + offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i])};
  };
  if (end - begin < 16) {
    // A row or a few (inserts after a fire come one by one): not worth
    // setting up the table below.
    for (int64_t i = begin; i < end; ++i) push_back(text_at(i));
    return;
  }
  // The codes of short texts met in this call, by their packed bytes: a
  // column of few distinct texts costs a multiplication and one compare per
  // row, with no probe of the dictionary and no byte comparison out of
  // line. Texts not found here are interned in row order, so codes are
  // handed out as by pushing the rows one by one.
  struct Seen {
    ShortKey key;
    uint32_t n = UINT32_MAX;  // no text is this long: an empty entry
    uint32_t code = 0;
  };
  std::array<Seen, 64> seen{};
  const std::size_t at = codes_.size();
  codes_.resize(at + static_cast<std::size_t>(end - begin));
  uint32_t* out = codes_.data() + at;
  try {
    for (int64_t i = begin; i < end; ++i) {
      const std::string_view s = text_at(i);
      if (s.size() > kShort) {
        *out++ = intern(s);
        continue;
      }
      const ShortKey k = short_key(s.data(), s.size());
      Seen& e = seen[((k.a ^ std::rotl(k.b, 29) ^ s.size()) * 0x9E3779B97F4A7C15ULL) >> 58];
      if (e.n != s.size() || e.key.a != k.a || e.key.b != k.b) {
        e = Seen{k, static_cast<uint32_t>(s.size()), intern(s)};
      }
      *out++ = e.code;
    }
  } catch (...) {
    codes_.resize(at);
    throw;
  }
}

void TextCells::rehash(std::size_t nslots) {
  slots_.assign(nslots, 0);
  const std::size_t mask = nslots - 1;
  for (uint32_t c = 0; c < distinct(); ++c) {
    std::size_t i = hashes_[c] & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = c + 1;
  }
}

void TextCells::set(std::size_t row, std::string_view s) {
  codes_[row] = intern(s);
  // Overwrites leave dead texts behind; drop them once they dominate, so a
  // long session of updates keeps the dictionary within a few times the rows.
  if (distinct() > 2 * codes_.size() + 1024) compact();
}

std::size_t TextCells::bytes() const {
  std::size_t n = codes_.capacity() * sizeof(uint32_t) + texts_.capacity() * sizeof(std::string_view) +
                  hashes_.capacity() * sizeof(uint32_t) + slots_.capacity() * sizeof(uint32_t);
  for (std::size_t i = 0; i < blocks_.size(); ++i) n += block_sizes_[i];
  return n;
}

void TextCells::compact() {
  TextCells out;
  out.codes_.reserve(codes_.size());
  std::vector<uint32_t> renumber(distinct(), UINT32_MAX);
  for (uint32_t c : codes_) {
    uint32_t& r = renumber[c];
    if (r == UINT32_MAX) r = out.intern(text(c));
    out.codes_.push_back(r);
  }
  *this = std::move(out);
}

}  // namespace varlox::store
