// Borrow flag for native state that Python code could reach again while it is in use.
//
// Synchronous members run with the interpreter lock held, so two threads never overlap; an
// overlap can only come from a re-entrant call (for example a __str__ run while a method
// converts its arguments that calls back into the same object). A conflicting borrow raises
// RuntimeError instead of letting the inner call see or change state mid-update.
#pragma once

#include <Python.h>

#include "py/errors.hpp"

namespace tovik::py {

struct BorrowFlag {
  int state = 0;  // > 0: that many shared borrows; -1: one exclusive borrow
};

class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& flag) : flag_(flag) {
    if (flag_.state < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
    ++flag_.state;
  }
  ~SharedBorrow() { --flag_.state; }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  BorrowFlag& flag_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& flag) : flag_(flag) {
    if (flag_.state != 0) raise(PyExc_RuntimeError, "Already borrowed");
    flag_.state = -1;
  }
  ~ExclusiveBorrow() { flag_.state = 0; }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  BorrowFlag& flag_;
};

}  // namespace tovik::py
