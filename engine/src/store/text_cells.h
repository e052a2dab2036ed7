// The cells of a text column, dictionary-encoded: each row holds the code of
// its text, and each distinct text is kept once, its bytes in one arena.
//
// Why: fact types usually carry few distinct texts over many rows (kinds,
// countries, states), and a std::string per cell costs 32 bytes before any
// text; a code costs 4. A text seen once costs its bytes plus 16 (offset,
// hash, slot), still below a std::string. Equality against a constant
// becomes one look-up and a code comparison per row. The texts live in
// blocks that never move (a long text gets a block of its own), so growing
// the dictionary never copies texts already in it, and a view of a cell
// stays valid while the dictionary grows.
//
// Invariants:
// - codes are dense: 0 .. distinct()-1, each naming one distinct text, and
//   no two codes name equal texts (within one column);
// - a code may name a text no row holds any more (an overwritten cell);
//   when such dead codes far outnumber the rows, `set` compacts the
//   dictionary, which renumbers codes. So a code is only meaningful
//   together with the column it came from, until its next `set`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace varlox::store {

class TextCells {
 public:
  std::size_t size() const { return codes_.size(); }
  bool empty() const { return codes_.empty(); }

  // The text of a row (valid until the column next changes).
  std::string_view operator[](std::size_t row) const { return text(codes_[row]); }
  std::string_view text(uint32_t code) const { return texts_[code]; }
  uint32_t code(std::size_t row) const { return codes_[row]; }
  std::span<const uint32_t> codes() const { return codes_; }
  uint32_t distinct() const { return static_cast<uint32_t>(texts_.size()); }

  // The code of `s` when the dictionary holds it (no row need hold it).
  std::optional<uint32_t> find(std::string_view s) const;
  // The same, with kNoCode (which no row holds) for a text never held:
  // equality with a constant becomes a code comparison per row.
  static constexpr uint32_t kNoCode = UINT32_MAX;
  uint32_t code_of(std::string_view s) const { return find(s).value_or(kNoCode); }

  void push_back(std::string_view s) { codes_.push_back(intern(s)); }
  // Appends rows [begin, end) of Arrow-style text buffers (int32 offsets
  // into `chars`); a row whose bit in `validity` (when given) is clear gets
  // the empty text. The same codes as pushing the rows one by one.
  void append_utf8(const int32_t* offsets, const char* chars, const uint8_t* validity, int64_t begin, int64_t end);
  void set(std::size_t row, std::string_view s);

  // The bytes the cells and the dictionary hold (capacity included).
  std::size_t bytes() const;

  void reserve(std::size_t rows) { codes_.reserve(rows); }
  std::size_t capacity() const { return codes_.capacity(); }
  void clear() { *this = TextCells(); }

 private:
  uint32_t intern(std::string_view s);
  std::string_view keep(std::string_view s);
  void rehash(std::size_t nslots);
  void compact();

  std::vector<uint32_t> codes_;                   // per row
  std::vector<std::string_view> texts_;           // per code, into `blocks_`
  std::vector<uint32_t> hashes_;                  // per code, kept for rehashing
  std::vector<uint32_t> slots_;                   // open addressing: code + 1, 0 = empty
  std::vector<std::unique_ptr<char[]>> blocks_;   // the texts' bytes
  std::vector<std::size_t> block_sizes_;
  char* block_at_ = nullptr;                      // free room in the last shared block
  std::size_t block_left_ = 0;
  std::size_t next_block_ = 128;                  // size of the last shared block
};

}  // namespace varlox::store
