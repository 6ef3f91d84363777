// A move-only type-erased callable (std::function requires copyable targets, and completion
// handlers of suspended coroutines are move-only).
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace tovik::rt {

template <class Sig>
class UniqueFunction;

template <class R, class... A>
class UniqueFunction<R(A...)> {
 public:
  UniqueFunction() = default;
  // Excluding UniqueFunction itself keeps a moved UniqueFunction going to the move constructor
  // instead of being wrapped as a target inside a new one.
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueFunction>>>
  UniqueFunction(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
  UniqueFunction(UniqueFunction&&) noexcept = default;
  UniqueFunction& operator=(UniqueFunction&&) noexcept = default;

  // Non-const so that mutable targets, such as the mutable lambdas that hold move-only handlers,
  // can change their own state.
  R operator()(A... args) { return impl_->call(std::forward<A>(args)...); }
  explicit operator bool() const noexcept { return impl_ != nullptr; }

 private:
  // The virtual destructor lets `impl_` destroy the concrete Impl through this interface.
  struct Base {
    virtual ~Base() = default;
    virtual R call(A... args) = 0;
  };
  template <class F>
  struct Impl final : Base {
    // Rvalue targets are moved in and lvalue targets are copied by the overload below.
    explicit Impl(F&& f) : fn(std::move(f)) {}
    explicit Impl(const F& f) : fn(f) {}
    R call(A... args) override { return fn(std::forward<A>(args)...); }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};

}  // namespace tovik::rt
