// Memory for large arrays read at scattered places, one element per step
// (the per-rule records of a large rule base: a fire visits thousands of
// rules one after another, a few cache lines each). With 4 KiB pages every
// few elements sit on a page of their own and each visit may cost a
// page-table walk; such arrays are therefore backed by transparent huge
// pages where the kernel offers them (elsewhere they are plain memory).
// LargeArrayAlloc maps a block of at least half a huge page on its own,
// aligned, in whole huge pages; advise_huge_pages asks the same for an array the code cannot give
// an allocator of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace varlox::store {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Asks the kernel to back the whole huge pages inside [p, p + bytes) with
// transparent huge pages when first touched (pages touched already stay as
// they are). Only advice: without such support nothing changes.
inline void advise_huge_pages(const void* p, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const auto from = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t begin = (from + kHugePage - 1) / kHugePage * kHugePage;
  const std::uintptr_t end = (from + bytes) / kHugePage * kHugePage;
  if (begin < end) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

template <class T>
class LargeArrayAlloc {
 public:
  using value_type = T;
  LargeArrayAlloc() noexcept = default;
  template <class U>
  LargeArrayAlloc(const LargeArrayAlloc<U>&) noexcept {}

  T* allocate(std::size_t n) {
#if defined(__linux__)
    if (const std::size_t len = mapped_len(n)) {
      // Mapped one huge page longer, then trimmed to an aligned block.
      void* p = mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      auto* raw = static_cast<char*>(p);
      const std::size_t lead = (kHugePage - reinterpret_cast<std::uintptr_t>(raw) % kHugePage) % kHugePage;
      if (lead) munmap(raw, lead);
      munmap(raw + lead + len, kHugePage - lead);
      advise_huge_pages(raw + lead, len);
      return reinterpret_cast<T*>(raw + lead);
    }
#endif
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
#if defined(__linux__)
    if (const std::size_t len = mapped_len(n)) {
      munmap(p, len);
      return;
    }
#endif
    std::allocator<T>().deallocate(p, n);
  }

  template <class U>
  bool operator==(const LargeArrayAlloc<U>&) const noexcept {
    return true;
  }

 private:
  // The length of the block mapped for n elements (whole huge pages), or 0
  // below half a huge page.
  static std::size_t mapped_len(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHugePage / 2) return 0;
    return (bytes + kHugePage - 1) / kHugePage * kHugePage;
  }
};

}  // namespace varlox::store
