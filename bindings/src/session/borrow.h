// The session borrow rule: a method that changes a session takes it
// exclusively, a read-only method shares it. A call that finds the session
// held in a conflicting way fails with RuntimeError instead of waiting, so a
// call from inside an observer of the running fire, or from another thread
// while the fire runs with the interpreter lock released, never sees a
// half-changed engine.
//
// The flag is read and written only while the interpreter lock is held, so a
// plain integer is enough: no two threads touch it at once.
#pragma once

#include <cstdint>

#include "py/py.h"

namespace varlox::py {

struct BorrowFlag {
  // 0 free, > 0 the number of shared holders, -1 held exclusively.
  int64_t state = 0;
};

inline constexpr const char* kAlreadyBorrowed = "Already borrowed";
inline constexpr const char* kAlreadyMutablyBorrowed = "Already mutably borrowed";

// Holds the session exclusively for its lifetime.
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& f) : f_(f) {
    if (f_.state != 0) raise(PyExc_RuntimeError, kAlreadyBorrowed);
    f_.state = -1;
  }
  ~ExclusiveBorrow() { f_.state = 0; }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  BorrowFlag& f_;
};

// Shares the session for its lifetime.
class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& f) : f_(f) {
    if (f_.state < 0) raise(PyExc_RuntimeError, kAlreadyMutablyBorrowed);
    ++f_.state;
  }
  ~SharedBorrow() { --f_.state; }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  BorrowFlag& f_;
};

}  // namespace varlox::py
