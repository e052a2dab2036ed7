#include "store/text_cells.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "store/fault.h"

namespace varlox::store {

namespace {

uint32_t text_hash(std::string_view s) {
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
