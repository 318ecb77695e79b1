// One visitor made of several lambdas, for std::visit over a variant.
#pragma once

namespace nivra::base {

template <typename... F>
struct overloaded : F... {
  using F::operator()...;
};
template <typename... F>
overloaded(F...) -> overloaded<F...>;

}  // namespace nivra::base
