// Process-wide objects that are created on first use and never destroyed: the router's
// tables must stay usable from any thread until the process is gone, so no static destructor
// may run under a late caller.
#pragma once

#include <new>
#include <utility>

namespace tovik::router {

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

}  // namespace tovik::router
