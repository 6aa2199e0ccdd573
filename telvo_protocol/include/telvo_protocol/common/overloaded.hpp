#pragma once
// The visitor that gathers one lambda per alternative of a variant, so a std::visit names every
// case where it is written.

namespace telvo_protocol {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace telvo_protocol
