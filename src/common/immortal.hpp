// Process-wide objects that are created on first use and never destroyed: tables, the task
// runtime, the HTTP engine and interned Python names must stay usable from any thread until
// the process is gone, so no static destructor may run under a late caller (and no Python
// reference is dropped after the interpreter has finalized). Use as a function-local static:
//   static Immortal<Table> table{build_table()};
//   return table.get();
#pragma once

#include <new>
#include <utility>

namespace tovik {

template <class T>
class Immortal {
 public:
  template <class... A>
  explicit Immortal(A&&... args) {
    new (&value_) T(std::forward<A>(args)...);
  }
  Immortal(const Immortal&) = delete;
  Immortal& operator=(const Immortal&) = delete;
  ~Immortal() {}  // deliberately leaves value_ alive

  T& get() { return value_; }

 private:
  union {
    T value_;
  };
};

}  // namespace tovik
