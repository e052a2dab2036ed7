// A stable sort that stays well defined for comparators that are not strict
// weak orders (NaN, mixed integer/double values, values that do not compare).
// std::stable_sort has undefined behaviour for such comparators; this one only
// ever asks `less(a, b)` and moves elements, so any comparator gives some
// permutation, and for a proper order it gives the unique stable result.
//
// Up to 20 items are sorted by insertion, more by a top-down merge sort.
#pragma once

#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace varlox {

namespace detail {

template <class It, class Less>
void insertion_sort(It first, It last, Less& less) {
  for (It i = first; i != last; ++i) {
    if (i == first) continue;
    auto v = std::move(*i);
    It j = i;
    while (j != first) {
      It k = std::prev(j);
      if (!less(v, *k)) break;
      *j = std::move(*k);
      j = k;
    }
    *j = std::move(v);
  }
}

template <class T, class Less>
void merge_sort(T* a, T* buf, std::size_t n, Less& less) {
  if (n <= 20) {
    insertion_sort(a, a + n, less);
    return;
  }
  std::size_t mid = n / 2;
  merge_sort(a, buf, mid, less);
  merge_sort(a + mid, buf, n - mid, less);
  // Already in order: nothing to merge.
  if (!less(a[mid], a[mid - 1])) return;
  for (std::size_t i = 0; i < mid; ++i) buf[i] = std::move(a[i]);
  std::size_t i = 0, j = mid, k = 0;
  while (i < mid && j < n) {
    // Take from the right run only when it is strictly less: stability.
    if (less(a[j], buf[i])) {
      a[k++] = std::move(a[j++]);
    } else {
      a[k++] = std::move(buf[i++]);
    }
  }
  while (i < mid) a[k++] = std::move(buf[i++]);
}

}  // namespace detail

// Sorts [first, last) of a contiguous range stably by `less`.
template <class T, class Less>
void stable_sort(std::vector<T>& v, Less less) {
  std::size_t n = v.size();
  if (n < 2) return;
  if (n <= 20) {
    detail::insertion_sort(v.data(), v.data() + n, less);
    return;
  }
  std::vector<T> buf(n / 2 + 1);
  detail::merge_sort(v.data(), buf.data(), n, less);
}

template <class T, class Less>
void stable_sort(T* data, std::size_t n, Less less) {
  if (n < 2) return;
  if (n <= 20) {
    detail::insertion_sort(data, data + n, less);
    return;
  }
  std::vector<T> buf(n / 2 + 1);
  detail::merge_sort(data, buf.data(), n, less);
}

}  // namespace varlox
