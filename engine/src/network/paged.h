// PagedSlots: the entry storage of a node memory. Entries live in pages of
// a fixed size once there is more than one page, so a large memory grows
// without moving what it holds: a memory filled by one big batch and then
// updated does not copy every entry on the first update. The first page
// grows like a vector, so a small memory costs no more than one.
//
// Positions are stable while entries are only appended; references are
// not kept across an append (the first page may still move).
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace varlox::network {

template <class E>
class PagedSlots {
 public:
  static constexpr std::size_t kPageBits = 11;
  static constexpr std::size_t kPage = std::size_t{1} << kPageBits;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  E& operator[](std::size_t i) { return pages_[i >> kPageBits][i & (kPage - 1)]; }
  const E& operator[](std::size_t i) const { return pages_[i >> kPageBits][i & (kPage - 1)]; }

  void push_back(E&& e) {
    const std::size_t p = size_ >> kPageBits;
    if (p == pages_.size()) {
      pages_.emplace_back();
      if (p != 0) pages_.back().reserve(kPage);
    }
    auto& page = pages_[p];
    if (page.size() == page.capacity())
      page.reserve(p == 0 ? std::min(std::max<std::size_t>(page.capacity() * 2, 4), kPage) : kPage);
    page.push_back(std::move(e));
    ++size_;
  }

  // Room for n more entries: the first page grows at least geometrically
  // up to a full page; later pages are made whole as they are reached.
  void reserve_more(std::size_t n) {
    if (size_ >= kPage) return;
    if (pages_.empty()) pages_.emplace_back();
    auto& first = pages_.front();
    const std::size_t want = std::min(size_ + n, kPage);
    if (want > first.capacity()) first.reserve(std::min(std::max(want, first.capacity() * 2), kPage));
  }

  // Keeps the first n entries.
  void truncate(std::size_t n) {
    if (n >= size_) return;
    const std::size_t keep_pages = (n + kPage - 1) >> kPageBits;
    if (keep_pages > 0) {
      auto& last = pages_[keep_pages - 1];
      last.erase(last.begin() + static_cast<std::ptrdiff_t>(n - ((keep_pages - 1) << kPageBits)), last.end());
    }
    for (std::size_t p = keep_pages; p < pages_.size(); ++p) pages_[p].clear();
    size_ = n;
  }

  // Removes every entry; the pages keep their room.
  void clear() { truncate(0); }

 private:
  std::vector<std::vector<E>> pages_;
  std::size_t size_ = 0;
};

}  // namespace varlox::network
